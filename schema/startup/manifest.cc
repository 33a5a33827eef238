/*
 * Keeps the start-up choices of each API package as compile-time constants and answers lookups on
 * them by package name. The name arrays come first, one table row per package then points at them
 * through spans, and the functions at the end hand out that table, search it, or wrap the search
 * in a callable. A caller may pass a table of its own instead, and the same search serves both. No
 * names are copied and nothing changes at run time, so the calls need no set-up or order.
 */
#include "schema/startup/manifest.h"

#include <algorithm>

namespace schema::startup {
namespace {

using Names = std::string_view[];

// The array type has no bound, so each list takes its length from its initializer and a name can
// be added without changing a count. A list must hold at least one name, since C++ has no empty
// arrays; a package with nothing to list gets {} in its row of kManifests instead.
constexpr Names kAnnotationsEnums = {"api.annotations.FieldBehavior"};

constexpr Names kLogServices = {"api.log.LoggingService"};
constexpr Names kLogEnums = {"api.log.Format", "api.log.Level"};

constexpr Names kVersionServices = {"api.version.VersionService"};

// PropertyService and ResourceService have none.
constexpr Names kApiServices = {"api.LabelEndpoint"};
// ResourceType has none.
constexpr Names kApiEnums = {"api.Order", "api.Option", "api.TokenType",
                             "api.ExtendedPropertySource"};

// ScmProvider and ScmEventType have none.
constexpr Names kScmEventEnums = {"api.scm.event.ReviewStatus", "api.scm.event.PrStatus"};

// Status and StageType have none.
constexpr Names kPipelineEnums = {"api.pipeline.ExternalRunStatus"};

// AutomationService, AutomationRunService and ServiceEndpoint have none.
constexpr Names kServiceServices = {"api.service.BranchService", "api.service.PullRequestService"};
// Names carry their package because short names repeat across packages: this Status gets lookup
// maps, while the one in api.pipeline does not. A name added here also needs its row in the
// package's enum_maps.rows, which the golden test compares in order.
constexpr Names kServiceEnums = {"api.service.AutomationTriggerType",
                                 "api.service.RunStatusReason",
                                 "api.service.QueryMode",
                                 "api.service.PolicyGatePermission",
                                 "api.service.Status",
                                 "api.service.ServiceType",
                                 "api.service.ListServiceTypeFilter",
                                 "api.service.ComponentStatusCode"};

// The job search's tables come before any of the job service's own.
constexpr Names kVarnFiles = {"varn/varn_jobs_search.proto", "varn/varn_service.proto"};
constexpr Names kVarnServices = {"api.varn.VarnJobsSearchService", "api.varn.VarnJobBroker",
                                 "api.varn.VarnJobSink", "api.varn.VarnJobRegistry",
                                 "api.varn.VarnRunnerRegistry"};
constexpr Names kVarnEnums = {
    "api.varn.VarnJobState",  "api.varn.VarnJobStepState",     "api.varn.Result",
    "api.varn.VarnJobOrigin", "api.varn.VarnJobExecutionMode", "api.varn.VarnRunnerState"};

// The run search's tables come before those of the query schema it uses.
constexpr Names kSearchFiles = {"search/runs_search.proto", "search/search.proto"};
constexpr Names kSearchServices = {"api.search.RunsSearchService"};
constexpr Names kSearchEnums = {"api.search.QueryOp", "api.search.DistributionType"};

// Authority has none.
constexpr Names kKeystoreEnums = {"api.keystore.CertificateType", "api.keystore.KeyType",
                                  "api.keystore.CertStatus"};

// The package's own file order, not the order by path: varntoken comes fifth.
constexpr Names kAuthFiles = {
    "auth/apitoken.proto",     "auth/authorization.proto", "auth/billing.proto",
    "auth/credential.proto",   "auth/varntoken.proto",     "auth/entitlement.proto",
    "auth/issuers.proto",      "auth/membership.proto",    "auth/metering.proto",
    "auth/mfa.proto",          "auth/oauth.proto",         "auth/org_account_flagging.proto",
    "auth/organization.proto", "auth/rbac.proto",          "auth/recentorgs.proto",
    "auth/saml.proto",         "auth/team.proto",          "auth/tokenexchange.proto",
    "auth/user.proto",
};
// EntitlementsService, SubscriptionsService, AccountsService,
// EnforcementService, MembershipsService, MeteringService,
// MaliciousFlagService, OrganizationsService, RBACService, SamlService,
// TeamsService, InvitesService, TokenExchangeService and UserService have none.
constexpr Names kAuthServices = {
    "api.auth.ApiTokenService",
    "api.auth.APITokenExchangeService",
    "api.auth.BillingService",
    "api.auth.VarnTokensService",
    "api.auth.DefaultPlansService",
    "api.auth.SubscriptionTemplateService",
    "api.auth.PlanAccessService",
    "api.auth.IssuersService",
    "api.auth.KeycloakService",
    "api.auth.KWOAuth2Service",
    "api.auth.RecentOrganizationRecordService",
    "api.auth.InternalInvitesService",
    "api.auth.EmailAssociationService",
    "api.auth.InternalEmailLinkService",
};
// TokenType, FeatureType, ProductFamily, EntitlementType, DefaultPlanType and
// LoginType have none.
constexpr Names kAuthEnums = {
    "api.auth.SubscriptionAccountProvider",
    "api.auth.RunningJobStatusType",
    "api.auth.BillingProvider",
    "api.auth.MeteringTimeInterval",
    "api.auth.OAuth2Provider",
    "api.auth.OrganizationManagementEventType",
    "api.auth.TeamType",
    "api.auth.UserType",
    "api.auth.UserStatus",
};

// Columns are package, file order, permission tables, enum maps. The last three share one type, so
// swapping two of them still compiles. A row of three {} is not the same as no row: FindManifest
// returns an entry for api.scm.commit, but null for a package that is not listed.
constexpr PackageManifest kManifests[] = {
    {"api.annotations.enumannos", {}, {}, {}},
    {"api.auth.permission", {}, {}, {}},
    {"api.annotations", {}, {}, kAnnotationsEnums},
    {"api.log", {}, kLogServices, kLogEnums},
    {"api.version", {}, kVersionServices, {}},
    {"api", {}, kApiServices, kApiEnums},
    {"api.keystore", {}, {}, kKeystoreEnums},
    {"api.auth", kAuthFiles, kAuthServices, kAuthEnums},
    {"api.scm.commit", {}, {}, {}},
    {"api.scm.event", {}, {}, kScmEventEnums},
    {"api.pipeline", {}, {}, kPipelineEnums},
    {"api.service", {}, kServiceServices, kServiceEnums},
    {"api.search", kSearchFiles, kSearchServices, kSearchEnums},
    {"api.varn", kVarnFiles, kVarnServices, kVarnEnums},
};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run.
std::span<const PackageManifest> Manifests() { return kManifests; }

// The result points into the caller's own table, so it must not be used after that table is gone.
const PackageManifest* FindManifest(std::string_view package,
                                    std::span<const PackageManifest> manifests) {
  // Names must match in full: "api" finds its own row, not "api.auth". If a package were listed
  // twice, the first row would win.
  const auto it = std::find_if(manifests.begin(), manifests.end(),
                               [&](const PackageManifest& m) { return m.package == package; });
  return it == manifests.end() ? nullptr : &*it;
}

// The returned function keeps a view of the rows, not the rows themselves, so a table passed in
// must outlive it. The default table always does.
schema::PackageFileOrder FileOrder(std::span<const PackageManifest> manifests) {
  return [manifests](std::string_view package) {
    const PackageManifest* m = FindManifest(package, manifests);
    // No entry and an entry with {} both give an empty span, so "api.log" and an unlisted package
    // look alike here. For "api.search" the result is runs_search.proto, then search.proto.
    return m == nullptr ? std::span<const std::string_view>{} : m->file_order;
  };
}

}  // namespace schema::startup
