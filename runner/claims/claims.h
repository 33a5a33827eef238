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

#include "runner/claims/registered.h"
#include "runner/core/error.h"

namespace runner::claims {

// The namespace prefix of the metadata claims.
inline constexpr std::string_view kNamespace = "https://tollmarsh.com";

struct Entitlement {
  std::string Id{};                // "id"
  std::string ProductFamily{};     // "productFamily"
  std::string SubProductFamily{};  // "subProductFamily"
  std::string Type{};              // "type"

  bool operator==(const Entitlement&) const = default;
};

struct Organization {
  std::string Name{};                       // "name"
  std::string Id{};                         // "id"
  std::vector<Entitlement> Entitlements{};  // "entitlements", left out when empty

  bool operator==(const Organization&) const = default;
};

struct EmployeeMetadata {
  std::string Email{};  // "email", left out when empty

  bool operator==(const EmployeeMetadata&) const = default;
};

struct UserMetadata {
  std::string TokenVersion{};                         // "tokenVersion", omitted when empty
  std::string UserId{};                               // "userId" (older tokens: "user_id")
  std::vector<std::string> PlatformAccess{};          // "platform_access", omitted when empty
  std::string OrganizationsURL{};                     // "organizationsUrl"
  std::string PermissionsURL{};                       // "permissionsUrl"
  std::string EntitlementsURL{};                      // "entitlementsUrl"
  bool IsAdmin = false;                               // top-level prefix + "/admin"
  bool IsEmployee = false;                            // top-level prefix + "/employee"
  std::string GrantType{};                            // top-level "gty"
  claims::EmployeeMetadata EmployeeMetadata{};        // "employee_metadata", always written
  std::vector<Organization> EntitledOrganizations{};  // "entitledOrganizations", omitted when empty
  std::optional<Organization> MostRecentOrganization{};  // "mostRecentOrganization"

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
  std::string TokenVersion{};                        // "tokenVersion"
  std::map<std::string, std::string> Identity{};     // "identity"
  std::map<std::string, std::string> Permissions{};  // "permissions"

  bool operator==(const AutomationMetadata&) const = default;
};

struct ServiceMetadata {
  std::string TokenVersion{};  // "tokenVersion"
  std::string GrantType{};     // "gty"
  std::string Scope{};         // "scope"
  std::string Reason{};        // not a member

  bool operator==(const ServiceMetadata&) const = default;
};

struct APITokenMetadata {
  std::string TokenVersion{};                        // "tokenVersion"
  std::string UserId{};                              // "userId"
  std::string TokenId{};                             // "tokenId"
  std::map<std::string, std::string> Permissions{};  // "permissions"

  bool operator==(const APITokenMetadata&) const = default;
};

struct VarnMetadata {
  std::string TokenVersion{};                     // "tokenVersion"
  std::string TokenType{};                        // "tokenType"
  std::map<std::string, std::string> Identity{};  // "identity"; holds "organization_id"

  bool operator==(const VarnMetadata&) const = default;
};

struct Claims : RegisteredClaims {
  std::string AuthorizedParty{};  // "azp"
  std::optional<claims::UserMetadata> UserMetadata{};
  std::optional<claims::AutomationMetadata> AutomationMetadata{};
  std::optional<claims::ServiceMetadata> ServiceMetadata{};
  std::string Email{};  // "email"
  std::optional<claims::APITokenMetadata> APITokenMetadata{};
  std::string OrganizationId{};  // "organization_id"
  std::optional<claims::VarnMetadata> VarnMetadata{};

  // Fills the record from a token payload.
  core::Status UnmarshalJSON(std::string_view payload);
  // The record as a token payload: compact, members sorted by name.
  core::Result<std::string> MarshalJSON() const;

  bool operator==(const Claims&) const = default;
};

// The namespaced member name of a metadata claim: kNamespace + suffix.
std::string ClaimName(std::string_view suffix);

}  // namespace runner::claims
