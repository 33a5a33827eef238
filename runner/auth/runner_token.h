// The runner's own tokens: short-lived RS256 JWTs signed with the private
// key generated at registration (read with crypto::LoadPrivateKey), one for
// every poll and for the runner's removal. The runner never verifies tokens;
// the service does.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "runner/claims/registered.h"
#include "runner/crypto/keys.h"

namespace runner::auth {

// The claims of a runner token; the registered claims follow the two of
// the runner.
struct Claims : claims::RegisteredClaims {
  std::string runner_id{};        // "runner_id", always written
  std::string organization_id{};  // "organization_id", left out when empty

  // Compact JSON: runner_id, organization_id, then iss, sub, aud, exp, nbf,
  // iat, jti, each registered claim left out when empty.
  std::string ToJson() const;
};

// The times a token issued at `now` for `lifetime` carries: iat (and nbf)
// and exp, each cut to the whole second.
struct TokenTimes {
  claims::NumericDate issued_at;
  claims::NumericDate expires_at;
};
TokenTimes RunnerTokenTimes(std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds lifetime);

// A token for `runner_id` in `organization_id` (may be empty), addressed to
// `audience`, issued at `now` (the caller's clock) and valid for `lifetime`
// from then (times in whole seconds).
core::Result<std::string> GenerateJwt(std::string_view runner_id, std::string_view organization_id,
                                      std::string_view audience, const crypto::PrivateKey& key,
                                      std::chrono::nanoseconds lifetime,
                                      std::chrono::system_clock::time_point now);

}  // namespace runner::auth
