// The standard JWT claims (RFC 7519), shared by the token-claims record and
// the runner's own token claims.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "runner/json/fields.h"

namespace runner::claims {

// A numeric date: whole seconds since the Unix epoch.
using NumericDate = std::chrono::sys_seconds;

struct RegisteredClaims {
  std::string issuer{};                     // "iss"
  std::string subject{};                    // "sub"
  std::vector<std::string> audience{};      // "aud": one text or an array of texts
  std::optional<NumericDate> expires_at{};  // "exp"
  std::optional<NumericDate> not_before{};  // "nbf"
  std::optional<NumericDate> issued_at{};   // "iat"
  std::string id{};                         // "jti"

  bool operator==(const RegisteredClaims&) const = default;
};

// Reads the registered claims from a payload object (member names in any
// letter case; a fractional date is cut to whole seconds).
core::Status DecodeRegisteredClaims(const json::Value& payload, RegisteredClaims* out);

// Appends the registered claims that are not empty, in the order iss, sub,
// aud (always an array), exp, nbf, iat, jti; dates as integers.
void EncodeRegisteredClaims(const RegisteredClaims& claims, json::Value* out);

}  // namespace runner::claims
