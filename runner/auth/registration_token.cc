/*
 * Turns a compact JWT into claims and picks single values out of them. Both extractors go through
 * Parse, which puts one prefix before whatever ParseUnverified reports, and then check the claim
 * they need. They share no state, so each call decodes the token anew. The signature segment must
 * be present but is not decoded.
 */
#include "runner/auth/registration_token.h"

#include <algorithm>
#include <array>

#include "runner/auth/base64url.h"
#include "runner/json/fields.h"

namespace runner::auth {

namespace {

// The signing algorithms a JWT may name.
constexpr std::array<std::string_view, 14> kKnownAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

// Puts the failed step in front of its cause, as in "token is malformed: could not base64 decode
// header: illegal base64 data at input byte 3".
core::Error Malformed(std::string_view what, const core::Error& cause) {
  return core::Wrap(cause, "token is malformed: " + std::string(what));
}

core::Result<claims::Claims> Parse(std::string_view token) {
  auto parsed = ParseUnverified(token);
  if (!parsed) return core::Fail(core::Wrap(parsed.error(), "failed to parse JWT"));
  return parsed;
}

}  // namespace

core::Result<claims::Claims> ParseUnverified(std::string_view token) {
  // With exactly two dots, both searches below must succeed. For "aa.bbb.c" they give 2 and 6, so
  // the payload starts at 3 and is 6 - 2 - 1 = 3 long.
  if (std::ranges::count(token, '.') != 2) {
    return core::Fail("token is malformed: token contains an invalid number of segments");
  }
  size_t first = token.find('.');
  size_t second = token.find('.', first + 1);
  auto header_bytes = Base64UrlDecode(token.substr(0, first));
  if (!header_bytes) {
    return core::Fail(Malformed("could not base64 decode header", header_bytes.error()));
  }
  auto header = json::Parse(*header_bytes, json::SyntaxErrors::kQuoted);
  // Valid JSON that is not an object, such as [1], becomes an error here and shares the message
  // below; the later lookup of "alg" relies on having an object.
  if (header && !header->is_object()) {
    header = core::Fail(json::TypeError(*header, "header", "object"));
  }
  if (!header) return core::Fail(Malformed("could not JSON decode header", header.error()));

  auto payload = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return core::Fail(Malformed("could not base64 decode claim", payload.error()));
  claims::Claims result;
  if (auto st = result.FromJson(*payload); !st) {
    return core::Fail(Malformed("could not JSON decode claim", st.error()));
  }

  // The algorithm is looked at last, so a token with both a broken payload and no algorithm is
  // reported as malformed, not as unverifiable.
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) {
    return core::Fail("token is unverifiable: signing method (alg) is unspecified");
  }
  if (std::ranges::find(kKnownAlgorithms, alg->get<std::string>()) == kKnownAlgorithms.end()) {
    return core::Fail("token is unverifiable: signing method (alg) is unavailable");
  }
  return result;
}

core::Result<std::string> ExtractServerUrl(std::string_view token) {
  auto c = Parse(token);
  if (!c) return core::Fail(c.error());
  std::string issuer = c->issuer;
  if (issuer.empty()) return core::Fail("issuer is missing from runner creation token");
  if (!issuer.starts_with("http://") && !issuer.starts_with("https://")) {
    return core::Fail("issuer is not a valid server URL: " + issuer);
  }
  if (issuer.ends_with('/')) issuer.pop_back();
  return issuer;
}

core::Result<std::string> ExtractOrganizationId(std::string_view token) {
  auto c = Parse(token);
  if (!c) return core::Fail(c.error());
  // Must come before the lookup, which reaches identity through the metadata.
  if (!c->varn_metadata) return core::Fail("varn metadata is missing from runner creation token");
  auto it = c->varn_metadata->identity.find("organization_id");
  if (it == c->varn_metadata->identity.end()) {
    return core::Fail(
        "organization_id is missing from varn metadata identity in runner creation token");
  }
  return it->second;
}

}  // namespace runner::auth
