/*
 * Assembles the token by hand from three base64url parts joined with dots.
 */
#include "testsupport/registration_token.h"

#include <nlohmann/json.hpp>

#include "runner/auth/base64url.h"
#include "runner/claims/claims.h"

namespace testsupport {

std::string RegistrationToken(const std::string& issuer,
                              std::optional<std::string> organization_id) {
  // The expiry is in seconds since the epoch and lies decades ahead, so tests do not run into it.
  nlohmann::json payload = {{"iss", issuer}, {"exp", 4102444800}};
  if (organization_id) {
    // The key is the claims namespace followed by "/varn", and the organization sits one level
    // down, under "identity".
    payload[std::string(runner::claims::kNamespace) + "/varn"] = {
        {"tokenType", "runner_registration"},
        {"identity", {{"organization_id", *organization_id}}}};
  }
  using runner::auth::Base64UrlEncode;
  return Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64UrlEncode(payload.dump()) +
         "." + Base64UrlEncode("signature");
}

}  // namespace testsupport
