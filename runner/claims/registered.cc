/*
 * Reads and writes the registered JWT claims. Decoding ties each claim name to its field and lets
 * json::DecodeRecord do the matching, with special decoders for dates and the audience, whose JSON
 * forms need more than a type check. Encoding is the reverse and skips what is empty.
 */
#include "runner/claims/registered.h"

#include <cmath>

namespace runner::claims {

namespace {

core::Status DecodeDate(const json::Value& v, std::optional<NumericDate>* out) {
  if (v.is_null()) {
    out->reset();
    return core::Ok();
  }
  if (!v.is_number()) return core::Fail(json::TypeError(v, "NumericDate", "number"));
  // Cuts toward zero: 1700000000.9 gives 1700000000 and -1.5 gives -1.
  double seconds = std::trunc(v.get<double>());
  // The range is checked before the cast, since converting a double that does not fit into int64_t
  // is undefined.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) {
    return core::Fail("could not parse numeric date: out of range");
  }
  *out = NumericDate(std::chrono::seconds(static_cast<int64_t>(seconds)));
  return core::Ok();
}

core::Status DecodeAudience(const json::Value& v, std::vector<std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return core::Ok();
  }
  if (v.is_string()) {
    *out = {v.get<std::string>()};
    return core::Ok();
  }
  if (!v.is_array()) return core::Fail("invalid type for claim");
  std::vector<std::string> list;
  for (const auto& e : v) {
    // A null element is an error here, unlike in json::DecodeStringList.
    if (!e.is_string()) return core::Fail("invalid type for claim");
    list.push_back(e.get<std::string>());
  }
  *out = std::move(list);
  return core::Ok();
}

}  // namespace

core::Status DecodeRegisteredClaims(const json::Value& payload, RegisteredClaims* out) {
  // The lambdas hold references to `out`, which is fine because the table lives only for this
  // call. Members of the payload that are not listed are skipped, so other claims may stand beside
  // these.
  const json::Field fields[] = {
      {"iss", [&](const json::Value& v) { return json::DecodeString(v, "iss", &out->issuer); }},
      {"sub", [&](const json::Value& v) { return json::DecodeString(v, "sub", &out->subject); }},
      {"aud", [&](const json::Value& v) { return DecodeAudience(v, &out->audience); }},
      {"exp", [&](const json::Value& v) { return DecodeDate(v, &out->expires_at); }},
      {"nbf", [&](const json::Value& v) { return DecodeDate(v, &out->not_before); }},
      {"iat", [&](const json::Value& v) { return DecodeDate(v, &out->issued_at); }},
      {"jti", [&](const json::Value& v) { return json::DecodeString(v, "jti", &out->id); }},
  };
  return json::DecodeRecord(payload, "RegisteredClaims", fields);
}

void EncodeRegisteredClaims(const RegisteredClaims& c, json::Value* out) {
  auto date = [](const NumericDate& d) { return d.time_since_epoch().count(); };
  if (!c.issuer.empty()) (*out)["iss"] = c.issuer;
  if (!c.subject.empty()) (*out)["sub"] = c.subject;
  if (!c.audience.empty()) (*out)["aud"] = c.audience;
  // Tests for presence, not for zero, so a date at the epoch itself is written as 0.
  if (c.expires_at) (*out)["exp"] = date(*c.expires_at);
  if (c.not_before) (*out)["nbf"] = date(*c.not_before);
  if (c.issued_at) (*out)["iat"] = date(*c.issued_at);
  if (!c.id.empty()) (*out)["jti"] = c.id;
}

}  // namespace runner::claims
