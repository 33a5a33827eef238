// The standard JWT claims (RFC 7519), shared by the token-claims record and
// the runner's own token claims.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runner/claims/json_fields.h"
#include "runner/core/error.h"

namespace runner::claims {

// A numeric date: whole seconds since the Unix epoch.
using NumericDate = std::chrono::sys_seconds;

struct RegisteredClaims {
  std::string Issuer{};                    // "iss"
  std::string Subject{};                   // "sub"
  std::vector<std::string> Audience{};     // "aud": one text or an array of texts
  std::optional<NumericDate> ExpiresAt{};  // "exp"
  std::optional<NumericDate> NotBefore{};  // "nbf"
  std::optional<NumericDate> IssuedAt{};   // "iat"
  std::string ID{};                        // "jti"

  // The accessors a JWT parser asks a claims record for.
  const std::vector<std::string>& GetAudience() const { return Audience; }
  std::optional<NumericDate> GetExpirationTime() const { return ExpiresAt; }
  std::optional<NumericDate> GetIssuedAt() const { return IssuedAt; }
  std::optional<NumericDate> GetNotBefore() const { return NotBefore; }
  const std::string& GetIssuer() const { return Issuer; }
  const std::string& GetSubject() const { return Subject; }

  bool operator==(const RegisteredClaims&) const = default;
};

// Reads the registered claims from a payload object (member names in any
// letter case; a fractional date is cut to whole seconds).
core::Status DecodeRegisteredClaims(const json::Value& payload, RegisteredClaims* out);

// Appends the registered claims that are not empty, in the order iss, sub,
// aud (always an array), exp, nbf, iat, jti; dates as integers.
void EncodeRegisteredClaims(const RegisteredClaims& claims, json::Value* out);

}  // namespace runner::claims
