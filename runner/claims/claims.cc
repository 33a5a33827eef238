/*
 * Turns the JSON payload of an access token into a Claims record and back, and answers questions
 * about a user's organizations. Reading runs from Claims::FromJson through a decoder for each kind
 * of record, where a table ties member names to the fields they fill. Writing runs from
 * Claims::ToJson through the Encode and Put helpers, then shapes the user and service claims by
 * token version and sorts the members. Only matching name strings link the two directions, so a
 * member renamed in one has to be renamed in the other.
 */
#include "runner/claims/claims.h"

#include <algorithm>

namespace runner::claims {

namespace {

using json::Field;
using json::Value;

// The table holds the addresses of fields of e, so e has to stay in place until the decoding
// returns.
core::Status DecodeEntitlement(const Value& v, Entitlement* e) {
  constexpr std::string_view kType = "Entitlement";
  const Field fields[] = {
      json::TextField(kType, "id", &e->id),
      json::TextField(kType, "productFamily", &e->product_family),
      json::TextField(kType, "subProductFamily", &e->sub_product_family),
      json::TextField(kType, "type", &e->type),
  };
  return json::DecodeRecord(v, kType, fields);
}

// Entitlements nest one level down: each list element goes through DecodeEntitlement into the
// organization's own vector.
core::Status DecodeOrganization(const Value& v, Organization* o) {
  constexpr std::string_view kType = "Organization";
  const Field fields[] = {
      json::TextField(kType, "name", &o->name),
      json::TextField(kType, "id", &o->id),
      {"entitlements",
       [&](const Value& m) {
         return json::DecodeList(m, "Organization.entitlements", &o->entitlements,
                                 DecodeEntitlement);
       }},
  };
  return json::DecodeRecord(v, kType, fields);
}

// Fills only what lies inside the user claim. The grant type and the admin and employee flags are
// top-level members, which FromJson adds afterwards, as it does the older spelling of the user id.
core::Status DecodeUserMetadata(const Value& v, UserMetadata* u) {
  constexpr std::string_view kType = "UserMetadata";
  // The nested employee record has a table of its own, declared first because the handler below
  // refers to it.
  const Field email[] = {json::TextField("EmployeeMetadata", "email", &u->employee_metadata.email)};
  const Field fields[] = {
      json::TextField(kType, "tokenVersion", &u->token_version),
      json::TextField(kType, "userId", &u->user_id),
      json::TextListField(kType, "platform_access", &u->platform_access),
      json::TextField(kType, "organizationsUrl", &u->organizations_url),
      json::TextField(kType, "permissionsUrl", &u->permissions_url),
      json::TextField(kType, "entitlementsUrl", &u->entitlements_url),
      {"employee_metadata",
       [&](const Value& m) { return json::DecodeRecord(m, "EmployeeMetadata", email); }},
      {"entitledOrganizations",
       [&](const Value& m) {
         return json::DecodeList(m, "UserMetadata.entitledOrganizations",
                                 &u->entitled_organizations, DecodeOrganization);
       }},
      {"mostRecentOrganization",
       [&](const Value& m) -> core::Status {
         // An explicit null means no recent organization. Otherwise the record is created only if
         // there is none yet, since the decoder needs an existing one to write into.
         if (m.is_null()) {
           u->most_recent_organization.reset();
           return core::Ok();
         }
         if (!u->most_recent_organization) u->most_recent_organization.emplace();
         return DecodeOrganization(m, &*u->most_recent_organization);
       }},
  };
  return json::DecodeRecord(v, kType, fields);
}

// Identity and permissions are taken whole as maps of text to text; no key is singled out here.
core::Status DecodeAutomationMetadata(const Value& v, AutomationMetadata* a) {
  constexpr std::string_view kType = "AutomationMetadata";
  const Field fields[] = {
      json::TextField(kType, "tokenVersion", &a->token_version),
      json::TextMapField(kType, "identity", &a->identity),
      json::TextMapField(kType, "permissions", &a->permissions),
  };
  return json::DecodeRecord(v, kType, fields);
}

// Reads the namespaced form of a service token. The older form, with its grant type at the top
// level, is handled in FromJson.
core::Status DecodeServiceMetadata(const Value& v, ServiceMetadata* s) {
  constexpr std::string_view kType = "ServiceMetadata";
  const Field fields[] = {
      json::TextField(kType, "tokenVersion", &s->token_version),
      json::TextField(kType, "gty", &s->grant_type),
      json::TextField(kType, "scope", &s->scope),
  };
  return json::DecodeRecord(v, kType, fields);
}

core::Status DecodeApiTokenMetadata(const Value& v, ApiTokenMetadata* a) {
  constexpr std::string_view kType = "APITokenMetadata";
  const Field fields[] = {
      json::TextField(kType, "tokenVersion", &a->token_version),
      json::TextField(kType, "userId", &a->user_id),
      json::TextField(kType, "tokenId", &a->token_id),
      json::TextMapField(kType, "permissions", &a->permissions),
  };
  return json::DecodeRecord(v, kType, fields);
}

// No identity key is required here, so a caller that needs "organization_id" has to check that it
// was there.
core::Status DecodeVarnMetadata(const Value& v, VarnMetadata* d) {
  constexpr std::string_view kType = "VarnMetadata";
  const Field fields[] = {
      json::TextField(kType, "tokenVersion", &d->token_version),
      json::TextField(kType, "tokenType", &d->token_type),
      json::TextMapField(kType, "identity", &d->identity),
  };
  return json::DecodeRecord(v, kType, fields);
}

// Reads one metadata claim into a fresh record when the member is there.
template <class T, class Decode>
core::Status DecodeClaim(const Value* member, std::optional<T>* out, Decode decode) {
  // Clearing on absence keeps a reused Claims from holding on to a claim of the payload read
  // before.
  if (member == nullptr) {
    out->reset();
    return core::Ok();
  }
  // Decoding goes into a local record, so a failure leaves the caller's optional as it was rather
  // than half filled.
  T record;
  if (auto st = decode(*member, &record); !st) return st;
  *out = std::move(record);
  return core::Ok();
}

// Name and id are written even when empty, but an empty entitlements list is left out.
Value EncodeOrganization(const Organization& o) {
  Value v = Value::object();
  v["name"] = o.name;
  v["id"] = o.id;
  if (!o.entitlements.empty()) {
    Value list = Value::array();
    for (const auto& e : o.entitlements) {
      Value ev = Value::object();
      ev["id"] = e.id;
      ev["productFamily"] = e.product_family;
      ev["subProductFamily"] = e.sub_product_family;
      ev["type"] = e.type;
      list.push_back(std::move(ev));
    }
    v["entitlements"] = std::move(list);
  }
  return v;
}

// Writes one full shape whatever the token version; ToJson then removes or renames the members
// that the version does not carry. The URLs are written even when empty.
Value EncodeUserMetadata(const UserMetadata& u) {
  Value v = Value::object();
  if (!u.token_version.empty()) v["tokenVersion"] = u.token_version;
  if (!u.user_id.empty()) v["userId"] = u.user_id;
  if (!u.platform_access.empty()) v["platform_access"] = u.platform_access;
  v["organizationsUrl"] = u.organizations_url;
  v["permissionsUrl"] = u.permissions_url;
  v["entitlementsUrl"] = u.entitlements_url;
  // Created even without an email, so a user with none still gets an empty object here.
  Value employee = Value::object();
  if (!u.employee_metadata.email.empty()) employee["email"] = u.employee_metadata.email;
  v["employee_metadata"] = std::move(employee);
  if (!u.entitled_organizations.empty()) {
    Value list = Value::array();
    for (const auto& o : u.entitled_organizations) list.push_back(EncodeOrganization(o));
    v["entitledOrganizations"] = std::move(list);
  }
  if (u.most_recent_organization) {
    v["mostRecentOrganization"] = EncodeOrganization(*u.most_recent_organization);
  }
  return v;
}

// An empty map adds no member, so after a round trip a map that was empty and one that was absent
// look the same.
void PutMap(Value& v, std::string_view name, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  Value obj = Value::object();
  for (const auto& [k, val] : m) obj[k] = val;
  v[std::string(name)] = std::move(obj);
}

// The same rule for text: an empty string means the member is left out.
void PutText(Value& v, std::string_view name, const std::string& text) {
  if (!text.empty()) v[std::string(name)] = text;
}

}  // namespace

// No separator is added, so the suffix has to bring its own leading slash, as "/varn" does.
std::string ClaimName(std::string_view suffix) {
  return std::string(kNamespace) + std::string(suffix);
}

// Decodes the registered claims, the plain ones, then each metadata claim, and stops at the first
// error. There is no rollback: what was decoded before the error stays in the record, so a caller
// should not use it after a failure.
core::Status Claims::FromJson(std::string_view payload) {
  auto parsed = json::Parse(payload, json::SyntaxErrors::kQuoted);
  if (!parsed) return core::Fail(parsed.error());
  const Value& v = *parsed;
  if (auto st = DecodeRegisteredClaims(v, this); !st) return st;

  // Gives a pointer into the parsed value, good only while that value lives, or null when the name
  // is absent. A payload that is not an object has no members, so each lookup misses.
  auto member = [&](std::string_view name) -> const Value* {
    if (!v.is_object()) return nullptr;
    auto it = v.find(std::string(name));
    return it == v.end() ? nullptr : &*it;
  };
  if (auto* m = member("azp")) {
    if (auto st = json::DecodeString(*m, "azp", &authorized_party); !st) return st;
  }
  if (auto* m = member("email")) {
    if (auto st = json::DecodeString(*m, "email", &email); !st) return st;
  }
  if (auto* m = member("organization_id")) {
    if (auto st = json::DecodeString(*m, "organization_id", &organization_id); !st) return st;
  }

  // The user claim is gathered in a local record from several places and stored only once all of
  // them have decoded.
  if (auto* m = member(ClaimName("/user/metadata"))) {
    UserMetadata user;
    if (auto st = DecodeUserMetadata(*m, &user); !st) return st;
    // Older tokens spell the member "user_id". It is looked for only when "userId" gave nothing,
    // so the newer spelling wins if both are there.
    if (user.user_id.empty()) {
      const Field older[] = {{"user_id", [&](const Value& id) {
                                return json::DecodeString(id, "user_id", &user.user_id);
                              }}};
      if (auto st = json::DecodeRecord(*m, "UserMetadata", older); !st) return st;
    }
    // These three members sit beside the user claim, not in it. They are read only when that claim
    // is present, so an admin flag alone creates no user record.
    if (auto* g = member("gty")) {
      if (auto st = json::DecodeString(*g, "gty", &user.grant_type); !st) return st;
    }
    if (auto* a = member(ClaimName("/admin"))) {
      if (auto st = json::DecodeBool(*a, ClaimName("/admin"), &user.is_admin); !st) return st;
    }
    if (auto* e = member(ClaimName("/employee"))) {
      if (auto st = json::DecodeBool(*e, ClaimName("/employee"), &user.is_employee); !st) {
        return st;
      }
    }
    user_metadata = std::move(user);
  } else {
    user_metadata.reset();
  }

  if (auto st = DecodeClaim(member(ClaimName("/automation")), &automation_metadata,
                            DecodeAutomationMetadata);
      !st) {
    return st;
  }
  if (auto st =
          DecodeClaim(member(ClaimName("/api-token")), &api_token_metadata, DecodeApiTokenMetadata);
      !st) {
    return st;
  }

  // A namespaced service claim takes precedence: when it is there, the top-level grant type and
  // scope are not used for the service record.
  if (const Value* service = member(ClaimName("/service"))) {
    if (auto st = DecodeClaim(service, &service_metadata, DecodeServiceMetadata); !st) return st;
  } else {
    service_metadata.reset();
    // The older form of a service token: a top-level grant type.
    if (auto* g = member("gty")) {
      ServiceMetadata older;
      if (auto st = json::DecodeString(*g, "gty", &older.grant_type); !st) return st;
      if (auto* s = member("scope")) {
        if (auto st = json::DecodeString(*s, "scope", &older.scope); !st) return st;
      }
      // The top-level grant type also occurs with user tokens, so just this one value marks a
      // service. The scope is decoded before the test, so a scope that fails to decode fails the
      // payload whatever the grant type.
      if (older.grant_type == "client-credentials") service_metadata = std::move(older);
    }
  }

  // Read with or without a service claim, so that whatever the writer puts
  // side by side comes back.
  return DecodeClaim(member(ClaimName("/varn")), &varn_metadata, DecodeVarnMetadata);
}

// Collects the members in an object in whatever order suits the code, then copies them by sorted
// name into the one that is written.
core::Result<std::string> Claims::ToJson() const {
  Value top = Value::object();
  EncodeRegisteredClaims(*this, &top);
  PutText(top, "azp", authorized_party);
  PutText(top, "email", email);
  PutText(top, "organization_id", organization_id);

  if (user_metadata) {
    Value user = EncodeUserMetadata(*user_metadata);
    const std::string& version = user_metadata->token_version;
    // The version decides the shape of the user claim. The dot is part of the match: "3.1" takes
    // this branch, while "3" and "30.1" fall through to the last one.
    if (version.starts_with("3.")) {
      // The encoder leaves out an empty user id, so there may be nothing to rename. FromJson reads
      // the renamed member through its fallback.
      if (user.contains("userId")) {
        user["user_id"] = user["userId"];
        user.erase("userId");
      }
      user.erase("employee_metadata");
    } else if (version.starts_with("4.") || version.starts_with("5.")) {
      // Versions 4 and 5 keep "userId" and the URLs and carry the grant type at the top level.
      user.erase("employee_metadata");
      PutText(top, "gty", user_metadata->grant_type);
    } else {
      // Other versions, an empty one included, lose the URLs but are the only ones to keep the
      // employee record.
      user.erase("entitlementsUrl");
      user.erase("organizationsUrl");
      user.erase("permissionsUrl");
    }
    // Sorted after the renaming and erasing above, so those steps need not care where a member
    // ends up.
    top[ClaimName("/user/metadata")] = json::SortedDeep(user);
    // The flags are written only when true; an absent one reads back as false, the default of the
    // field.
    if (user_metadata->is_admin) top[ClaimName("/admin")] = true;
    if (user_metadata->is_employee) top[ClaimName("/employee")] = true;
  }
  if (automation_metadata) {
    Value a = Value::object();
    PutText(a, "tokenVersion", automation_metadata->token_version);
    PutMap(a, "identity", automation_metadata->identity);
    PutMap(a, "permissions", automation_metadata->permissions);
    top[ClaimName("/automation")] = std::move(a);
  }
  if (service_metadata) {
    // A token version selects the namespaced claim. Without one the older top-level form is
    // written, which FromJson turns back into a service record only if the grant type is
    // "client-credentials".
    if (!service_metadata->token_version.empty()) {
      Value s = Value::object();
      PutText(s, "tokenVersion", service_metadata->token_version);
      PutText(s, "gty", service_metadata->grant_type);
      PutText(s, "scope", service_metadata->scope);
      top[ClaimName("/service")] = std::move(s);
    } else {
      PutText(top, "gty", service_metadata->grant_type);
      PutText(top, "scope", service_metadata->scope);
    }
  }
  // The claim is written whenever the record exists, even if all its fields are empty, so its
  // presence survives a round trip.
  if (api_token_metadata) {
    Value a = Value::object();
    PutText(a, "tokenVersion", api_token_metadata->token_version);
    PutText(a, "userId", api_token_metadata->user_id);
    PutText(a, "tokenId", api_token_metadata->token_id);
    PutMap(a, "permissions", api_token_metadata->permissions);
    top[ClaimName("/api-token")] = std::move(a);
  }
  if (varn_metadata) {
    Value d = Value::object();
    PutText(d, "tokenVersion", varn_metadata->token_version);
    PutText(d, "tokenType", varn_metadata->token_type);
    PutMap(d, "identity", varn_metadata->identity);
    top[ClaimName("/varn")] = std::move(d);
  }

  // The payload's members in name order; nested records keep their own order.
  std::vector<std::string> names;
  for (const auto& [k, _] : top.items()) names.push_back(k);
  // Names compare byte by byte: "azp", "email" and "gty" come before the namespaced names, which
  // begin with "https", and "organization_id" and "scope" after them.
  std::ranges::sort(names);
  Value sorted = Value::object();
  for (const auto& k : names) sorted[k] = top[k];
  return json::Write(sorted, json::Escaping::kHtmlSafe);
}

// Order matters, as the most recent organization leads. With B most recent and A, B, C entitled,
// the result is B, A, C.
std::vector<std::string> UserMetadata::GetEntitledOrgIds() const {
  std::vector<std::string> ids;
  if (most_recent_organization && !most_recent_organization->id.empty()) {
    ids.push_back(most_recent_organization->id);
  }
  for (const auto& o : entitled_organizations) {
    // A linear search of the list built so far drops duplicates while keeping the order, at a cost
    // that grows with the square of the number of organizations.
    if (std::ranges::find(ids, o.id) == ids.end()) ids.push_back(o.id);
  }
  return ids;
}

// The admin flag answers first, so for an administrator the id is not looked at and any value
// gives true.
bool UserMetadata::HasOrgInEntitlements(std::string_view org_id) const {
  if (is_admin) return true;
  if (most_recent_organization && most_recent_organization->id == org_id) return true;
  return std::ranges::any_of(entitled_organizations,
                             [&](const Organization& o) { return o.id == org_id; });
}

// Returns a copy, so changing it does not touch the record. A caller cannot tell a missing
// organization from one whose fields are all empty.
Organization UserMetadata::GetActiveOrganization() const {
  return most_recent_organization.value_or(Organization{});
}

}  // namespace runner::claims
