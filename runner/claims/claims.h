// The claims the platform puts into its access tokens: the standard JWT
// claims, a few plain claims, and one metadata claim per kind of caller
// under a namespaced member name (kNamespace followed by a suffix such as
// "/varn"). The runner reads registration tokens into it; the writer and
// the queries on user metadata complete the record.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "runner/claims/registered.h"

namespace runner::claims {

// The namespace prefix of the metadata claims.
inline constexpr std::string_view kNamespace = "https://tollmarsh.com";

struct Entitlement {
  std::string id{};                  // "id"
  std::string product_family{};      // "productFamily"
  std::string sub_product_family{};  // "subProductFamily"
  std::string type{};                // "type"

  bool operator==(const Entitlement&) const = default;
};

struct Organization {
  std::string name{};                       // "name"
  std::string id{};                         // "id"
  std::vector<Entitlement> entitlements{};  // "entitlements", left out when empty

  bool operator==(const Organization&) const = default;
};

struct EmployeeMetadata {
  std::string email{};  // "email", left out when empty

  bool operator==(const EmployeeMetadata&) const = default;
};

struct UserMetadata {
  std::string token_version{};                 // "tokenVersion", omitted when empty
  std::string user_id{};                       // "userId" (older tokens: "user_id")
  std::vector<std::string> platform_access{};  // "platform_access", omitted when empty
  std::string organizations_url{};             // "organizationsUrl"
  std::string permissions_url{};               // "permissionsUrl"
  std::string entitlements_url{};              // "entitlementsUrl"
  bool is_admin = false;                       // top-level prefix + "/admin"
  bool is_employee = false;                    // top-level prefix + "/employee"
  std::string grant_type{};                    // top-level "gty"
  EmployeeMetadata employee_metadata{};        // "employee_metadata", always written
  // "entitledOrganizations", omitted when empty
  std::vector<Organization> entitled_organizations{};
  std::optional<Organization> most_recent_organization{};  // "mostRecentOrganization"

  // The most recent organization's id (when not empty), then each entitled
  // organization's id not yet listed.
  std::vector<std::string> GetEntitledOrgIds() const;
  // Administrators have every organization.
  bool HasOrgInEntitlements(std::string_view org_id) const;
  // The most recent organization, or an empty one.
  Organization GetActiveOrganization() const;

  bool operator==(const UserMetadata&) const = default;
};

struct AutomationMetadata {
  std::string token_version{};                       // "tokenVersion"
  std::map<std::string, std::string> identity{};     // "identity"
  std::map<std::string, std::string> permissions{};  // "permissions"

  bool operator==(const AutomationMetadata&) const = default;
};

struct ServiceMetadata {
  std::string token_version{};  // "tokenVersion"
  std::string grant_type{};     // "gty"
  std::string scope{};          // "scope"
  std::string reason{};         // not a member

  bool operator==(const ServiceMetadata&) const = default;
};

struct ApiTokenMetadata {
  std::string token_version{};                       // "tokenVersion"
  std::string user_id{};                             // "userId"
  std::string token_id{};                            // "tokenId"
  std::map<std::string, std::string> permissions{};  // "permissions"

  bool operator==(const ApiTokenMetadata&) const = default;
};

struct VarnMetadata {
  std::string token_version{};                    // "tokenVersion"
  std::string token_type{};                       // "tokenType"
  std::map<std::string, std::string> identity{};  // "identity"; holds "organization_id"

  bool operator==(const VarnMetadata&) const = default;
};

struct Claims : RegisteredClaims {
  std::string authorized_party{};  // "azp"
  std::optional<UserMetadata> user_metadata{};
  std::optional<AutomationMetadata> automation_metadata{};
  std::optional<ServiceMetadata> service_metadata{};
  std::string email{};  // "email"
  std::optional<ApiTokenMetadata> api_token_metadata{};
  std::string organization_id{};  // "organization_id"
  std::optional<VarnMetadata> varn_metadata{};

  // Fills the record from a token payload.
  core::Status FromJson(std::string_view payload);
  // The record as a token payload: compact, members sorted by name.
  core::Result<std::string> ToJson() const;

  bool operator==(const Claims&) const = default;
};

// The namespaced member name of a metadata claim: kNamespace + suffix.
std::string ClaimName(std::string_view suffix);

}  // namespace runner::claims
