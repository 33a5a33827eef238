/*
 * Builds and signs the runner's JWT. GenerateJwt checks its arguments, fills Claims with times
 * from RunnerTokenTimes, has ToJson write the payload, and signs the encoded header and payload.
 * Nothing is kept between calls, and the clock is passed in.
 */
#include "runner/auth/runner_token.h"

#include "runner/auth/base64url.h"
#include "runner/crypto/rs256.h"
#include "runner/json/json.h"

namespace runner::auth {

namespace {

constexpr std::string_view kHeader = R"({"alg":"RS256","typ":"JWT"})";

}  // namespace

// The two runner fields are set before the registered claims because the members are written in
// the order they are added.
std::string Claims::ToJson() const {
  json::Value v = json::Value::object();
  v["runner_id"] = runner_id;
  if (!organization_id.empty()) v["organization_id"] = organization_id;
  claims::EncodeRegisteredClaims(*this, &v);
  return json::Write(v, json::Escaping::kHtmlSafe);
}

TokenTimes RunnerTokenTimes(std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds lifetime) {
  // The end is cut after adding, not before: 12:00:00.9 plus 1.5 s is 12:00:02.4, so exp is :02
  // while iat is :00. Adding a cut lifetime would give :01.
  return {std::chrono::floor<std::chrono::seconds>(now),
          std::chrono::floor<std::chrono::seconds>(now + lifetime)};
}

core::Result<std::string> GenerateJwt(std::string_view runner_id, std::string_view organization_id,
                                      std::string_view audience, const crypto::PrivateKey& key,
                                      std::chrono::nanoseconds lifetime,
                                      std::chrono::system_clock::time_point now) {
  // An empty runner_id is reported before an empty audience. The key is not checked here; a null
  // one comes back as a signing error.
  if (runner_id.empty()) return core::Fail("runner_id is required");
  if (audience.empty()) return core::Fail("audience is required");

  Claims c;
  c.runner_id = runner_id;
  c.organization_id = organization_id;
  c.issuer = "varn://" + std::string(runner_id);
  c.audience = {std::string(audience)};
  const TokenTimes times = RunnerTokenTimes(now, lifetime);
  c.issued_at = times.issued_at;
  c.not_before = times.issued_at;
  c.expires_at = times.expires_at;

  // The signature covers these exact characters, so the same string is signed and then sent, not
  // encoded a second time.
  std::string signing_input = Base64UrlEncode(kHeader) + "." + Base64UrlEncode(c.ToJson());
  auto sig = crypto::SignRs256(key.get(), signing_input);
  if (!sig) return core::Fail(core::Wrap(sig.error(), "failed to sign JWT"));
  return signing_input + "." + Base64UrlEncode(*sig);
}

}  // namespace runner::auth
