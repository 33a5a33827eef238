// Reading the registration token that an operator hands to `configure`: a
// JWT issued by the service, read without verifying it (the service checks
// it when the runner registers). Its issuer is the service's address, its
// varn metadata names the runner's organization.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "runner/claims/claims.h"

namespace runner::auth {

// Splits and decodes a compact JWT without checking its signature or times.
// The header must name a known signing algorithm. Errors read
// "token is malformed: ..." or "token is unverifiable: ...".
core::Result<claims::Claims> ParseUnverified(std::string_view token);

// The issuer without one trailing "/"; it must begin with "http://" or
// "https://".
core::Result<std::string> ExtractServerUrl(std::string_view token);

// The varn metadata's identity entry "organization_id" (may be empty).
core::Result<std::string> ExtractOrganizationId(std::string_view token);

}  // namespace runner::auth
