#include "runner/claims/claims.h"

#include <algorithm>

namespace runner::claims {

namespace {

using json::Field;
using json::Value;

core::Status DecodeEntitlement(const Value& v, Entitlement* e) {
  constexpr std::string_view t = "Entitlement";
  const Field fields[] = {
      json::TextField(t, "id", &e->Id),
      json::TextField(t, "productFamily", &e->ProductFamily),
      json::TextField(t, "subProductFamily", &e->SubProductFamily),
      json::TextField(t, "type", &e->Type),
  };
  return json::DecodeRecord(v, t, fields);
}

// A JSON array of records into a list; null empties the list.
template <class T, class Decode>
core::Status DecodeList(const Value& v, std::string_view where, std::vector<T>* out,
                        Decode decode) {
  if (v.is_null()) {
    out->clear();
    return core::Ok();
  }
  if (!v.is_array()) return core::Fail(json::TypeError(v, where, "array"));
  std::vector<T> list;
  for (const auto& e : v) {
    T item;
    if (auto st = decode(e, &item); !st) return st;
    list.push_back(std::move(item));
  }
  *out = std::move(list);
  return core::Ok();
}

core::Status DecodeOrganization(const Value& v, Organization* o) {
  constexpr std::string_view t = "Organization";
  const Field fields[] = {
      json::TextField(t, "name", &o->Name),
      json::TextField(t, "id", &o->Id),
      {"entitlements",
       [&](const Value& m) {
         return DecodeList(m, "Organization.entitlements", &o->Entitlements, DecodeEntitlement);
       }},
  };
  return json::DecodeRecord(v, t, fields);
}

core::Status DecodeUserMetadata(const Value& v, UserMetadata* u) {
  constexpr std::string_view t = "UserMetadata";
  const Field email[] = {json::TextField("EmployeeMetadata", "email", &u->EmployeeMetadata.Email)};
  const Field fields[] = {
      json::TextField(t, "tokenVersion", &u->TokenVersion),
      json::TextField(t, "userId", &u->UserId),
      json::TextListField(t, "platform_access", &u->PlatformAccess),
      json::TextField(t, "organizationsUrl", &u->OrganizationsURL),
      json::TextField(t, "permissionsUrl", &u->PermissionsURL),
      json::TextField(t, "entitlementsUrl", &u->EntitlementsURL),
      {"employee_metadata",
       [&](const Value& m) { return json::DecodeRecord(m, "EmployeeMetadata", email); }},
      {"entitledOrganizations",
       [&](const Value& m) {
         return DecodeList(m, "UserMetadata.entitledOrganizations", &u->EntitledOrganizations,
                           DecodeOrganization);
       }},
      {"mostRecentOrganization",
       [&](const Value& m) -> core::Status {
         if (m.is_null()) {
           u->MostRecentOrganization.reset();
           return core::Ok();
         }
         if (!u->MostRecentOrganization) u->MostRecentOrganization.emplace();
         return DecodeOrganization(m, &*u->MostRecentOrganization);
       }},
  };
  return json::DecodeRecord(v, t, fields);
}

core::Status DecodeAutomationMetadata(const Value& v, AutomationMetadata* a) {
  constexpr std::string_view t = "AutomationMetadata";
  const Field fields[] = {
      json::TextField(t, "tokenVersion", &a->TokenVersion),
      json::TextMapField(t, "identity", &a->Identity),
      json::TextMapField(t, "permissions", &a->Permissions),
  };
  return json::DecodeRecord(v, t, fields);
}

core::Status DecodeServiceMetadata(const Value& v, ServiceMetadata* s) {
  constexpr std::string_view t = "ServiceMetadata";
  const Field fields[] = {
      json::TextField(t, "tokenVersion", &s->TokenVersion),
      json::TextField(t, "gty", &s->GrantType),
      json::TextField(t, "scope", &s->Scope),
  };
  return json::DecodeRecord(v, t, fields);
}

core::Status DecodeAPITokenMetadata(const Value& v, APITokenMetadata* a) {
  constexpr std::string_view t = "APITokenMetadata";
  const Field fields[] = {
      json::TextField(t, "tokenVersion", &a->TokenVersion),
      json::TextField(t, "userId", &a->UserId),
      json::TextField(t, "tokenId", &a->TokenId),
      json::TextMapField(t, "permissions", &a->Permissions),
  };
  return json::DecodeRecord(v, t, fields);
}

core::Status DecodeVarnMetadata(const Value& v, VarnMetadata* d) {
  constexpr std::string_view t = "VarnMetadata";
  const Field fields[] = {
      json::TextField(t, "tokenVersion", &d->TokenVersion),
      json::TextField(t, "tokenType", &d->TokenType),
      json::TextMapField(t, "identity", &d->Identity),
  };
  return json::DecodeRecord(v, t, fields);
}

// Reads one metadata claim into a fresh record when the member is there.
template <class T, class Decode>
core::Status DecodeClaim(const Value* member, std::optional<T>* out, Decode decode) {
  if (member == nullptr) {
    out->reset();
    return core::Ok();
  }
  T record;
  if (auto st = decode(*member, &record); !st) return st;
  *out = std::move(record);
  return core::Ok();
}

Value EncodeOrganization(const Organization& o) {
  Value v = Value::object();
  v["name"] = o.Name;
  v["id"] = o.Id;
  if (!o.Entitlements.empty()) {
    Value list = Value::array();
    for (const auto& e : o.Entitlements) {
      Value ev = Value::object();
      ev["id"] = e.Id;
      ev["productFamily"] = e.ProductFamily;
      ev["subProductFamily"] = e.SubProductFamily;
      ev["type"] = e.Type;
      list.push_back(std::move(ev));
    }
    v["entitlements"] = std::move(list);
  }
  return v;
}

Value EncodeUserMetadata(const UserMetadata& u) {
  Value v = Value::object();
  if (!u.TokenVersion.empty()) v["tokenVersion"] = u.TokenVersion;
  if (!u.UserId.empty()) v["userId"] = u.UserId;
  if (!u.PlatformAccess.empty()) v["platform_access"] = u.PlatformAccess;
  v["organizationsUrl"] = u.OrganizationsURL;
  v["permissionsUrl"] = u.PermissionsURL;
  v["entitlementsUrl"] = u.EntitlementsURL;
  Value employee = Value::object();
  if (!u.EmployeeMetadata.Email.empty()) employee["email"] = u.EmployeeMetadata.Email;
  v["employee_metadata"] = std::move(employee);
  if (!u.EntitledOrganizations.empty()) {
    Value list = Value::array();
    for (const auto& o : u.EntitledOrganizations) list.push_back(EncodeOrganization(o));
    v["entitledOrganizations"] = std::move(list);
  }
  if (u.MostRecentOrganization) {
    v["mostRecentOrganization"] = EncodeOrganization(*u.MostRecentOrganization);
  }
  return v;
}

void PutMap(Value& v, std::string_view name, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  Value obj = Value::object();
  for (const auto& [k, val] : m) obj[k] = val;
  v[std::string(name)] = std::move(obj);
}

void PutText(Value& v, std::string_view name, const std::string& text) {
  if (!text.empty()) v[std::string(name)] = text;
}

}  // namespace

std::string ClaimName(std::string_view suffix) {
  return std::string(kNamespace) + std::string(suffix);
}

core::Status Claims::UnmarshalJSON(std::string_view payload) {
  auto parsed = json::Parse(payload);
  if (!parsed) return core::Fail(parsed.error());
  const Value& v = *parsed;
  if (auto st = DecodeRegisteredClaims(v, this); !st) return st;

  auto member = [&](std::string_view name) -> const Value* {
    if (!v.is_object()) return nullptr;
    auto it = v.find(std::string(name));
    return it == v.end() ? nullptr : &*it;
  };
  if (auto* m = member("azp")) {
    if (auto st = json::DecodeString(*m, "azp", &AuthorizedParty); !st) return st;
  }
  if (auto* m = member("email")) {
    if (auto st = json::DecodeString(*m, "email", &Email); !st) return st;
  }
  if (auto* m = member("organization_id")) {
    if (auto st = json::DecodeString(*m, "organization_id", &OrganizationId); !st) return st;
  }

  if (auto* m = member(ClaimName("/user/metadata"))) {
    claims::UserMetadata user;
    if (auto st = DecodeUserMetadata(*m, &user); !st) return st;
    if (user.UserId.empty()) {
      const Field older[] = {{"user_id", [&](const Value& id) {
                                return json::DecodeString(id, "user_id", &user.UserId);
                              }}};
      if (auto st = json::DecodeRecord(*m, "UserMetadata", older); !st) return st;
    }
    if (auto* g = member("gty")) {
      if (auto st = json::DecodeString(*g, "gty", &user.GrantType); !st) return st;
    }
    if (auto* a = member(ClaimName("/admin"))) {
      if (auto st = json::DecodeBool(*a, ClaimName("/admin"), &user.IsAdmin); !st) return st;
    }
    if (auto* e = member(ClaimName("/employee"))) {
      if (auto st = json::DecodeBool(*e, ClaimName("/employee"), &user.IsEmployee); !st) {
        return st;
      }
    }
    UserMetadata = std::move(user);
  } else {
    UserMetadata.reset();
  }

  if (auto st = DecodeClaim(member(ClaimName("/automation")), &AutomationMetadata,
                            DecodeAutomationMetadata);
      !st) {
    return st;
  }
  if (auto st =
          DecodeClaim(member(ClaimName("/api-token")), &APITokenMetadata, DecodeAPITokenMetadata);
      !st) {
    return st;
  }

  if (const Value* service = member(ClaimName("/service"))) {
    if (auto st = DecodeClaim(service, &ServiceMetadata, DecodeServiceMetadata); !st) return st;
  } else {
    ServiceMetadata.reset();
    // The older form of a service token: a top-level grant type.
    if (auto* g = member("gty")) {
      claims::ServiceMetadata older;
      if (auto st = json::DecodeString(*g, "gty", &older.GrantType); !st) return st;
      if (auto* s = member("scope")) {
        if (auto st = json::DecodeString(*s, "scope", &older.Scope); !st) return st;
      }
      if (older.GrantType == "client-credentials") ServiceMetadata = std::move(older);
    }
  }

  // Read with or without a service claim, so that whatever the writer puts
  // side by side comes back.
  return DecodeClaim(member(ClaimName("/varn")), &VarnMetadata, DecodeVarnMetadata);
}

core::Result<std::string> Claims::MarshalJSON() const {
  Value top = Value::object();
  EncodeRegisteredClaims(*this, &top);
  PutText(top, "azp", AuthorizedParty);
  PutText(top, "email", Email);
  PutText(top, "organization_id", OrganizationId);

  if (UserMetadata) {
    Value user = EncodeUserMetadata(*UserMetadata);
    const std::string& version = UserMetadata->TokenVersion;
    if (version.starts_with("3.")) {
      if (user.contains("userId")) {
        user["user_id"] = user["userId"];
        user.erase("userId");
      }
      user.erase("employee_metadata");
    } else if (version.starts_with("4.") || version.starts_with("5.")) {
      user.erase("employee_metadata");
      PutText(top, "gty", UserMetadata->GrantType);
    } else {
      user.erase("entitlementsUrl");
      user.erase("organizationsUrl");
      user.erase("permissionsUrl");
    }
    top[ClaimName("/user/metadata")] = json::SortedDeep(user);
    if (UserMetadata->IsAdmin) top[ClaimName("/admin")] = true;
    if (UserMetadata->IsEmployee) top[ClaimName("/employee")] = true;
  }
  if (AutomationMetadata) {
    Value a = Value::object();
    PutText(a, "tokenVersion", AutomationMetadata->TokenVersion);
    PutMap(a, "identity", AutomationMetadata->Identity);
    PutMap(a, "permissions", AutomationMetadata->Permissions);
    top[ClaimName("/automation")] = std::move(a);
  }
  if (ServiceMetadata) {
    if (!ServiceMetadata->TokenVersion.empty()) {
      Value s = Value::object();
      PutText(s, "tokenVersion", ServiceMetadata->TokenVersion);
      PutText(s, "gty", ServiceMetadata->GrantType);
      PutText(s, "scope", ServiceMetadata->Scope);
      top[ClaimName("/service")] = std::move(s);
    } else {
      PutText(top, "gty", ServiceMetadata->GrantType);
      PutText(top, "scope", ServiceMetadata->Scope);
    }
  }
  if (APITokenMetadata) {
    Value a = Value::object();
    PutText(a, "tokenVersion", APITokenMetadata->TokenVersion);
    PutText(a, "userId", APITokenMetadata->UserId);
    PutText(a, "tokenId", APITokenMetadata->TokenId);
    PutMap(a, "permissions", APITokenMetadata->Permissions);
    top[ClaimName("/api-token")] = std::move(a);
  }
  if (VarnMetadata) {
    Value d = Value::object();
    PutText(d, "tokenVersion", VarnMetadata->TokenVersion);
    PutText(d, "tokenType", VarnMetadata->TokenType);
    PutMap(d, "identity", VarnMetadata->Identity);
    top[ClaimName("/varn")] = std::move(d);
  }

  // The payload's members in name order; nested records keep their own order.
  std::vector<std::string> names;
  for (const auto& [k, _] : top.items()) names.push_back(k);
  std::ranges::sort(names);
  Value sorted = Value::object();
  for (const auto& k : names) sorted[k] = top[k];
  return json::Write(sorted);
}

std::vector<std::string> UserMetadata::GetEntitledOrgIds() const {
  std::vector<std::string> ids;
  if (MostRecentOrganization && !MostRecentOrganization->Id.empty()) {
    ids.push_back(MostRecentOrganization->Id);
  }
  for (const auto& o : EntitledOrganizations) {
    if (std::ranges::find(ids, o.Id) == ids.end()) ids.push_back(o.Id);
  }
  return ids;
}

bool UserMetadata::HasOrgInEntitlements(std::string_view org_id) const {
  if (IsAdmin) return true;
  if (MostRecentOrganization && MostRecentOrganization->Id == org_id) return true;
  return std::ranges::any_of(EntitledOrganizations,
                             [&](const Organization& o) { return o.Id == org_id; });
}

Organization UserMetadata::GetActiveOrganization() const {
  return MostRecentOrganization.value_or(Organization{});
}

}  // namespace runner::claims
