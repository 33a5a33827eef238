// Registration tokens as the service issues them to an operator: a compact
// JWT whose issuer is the service's address and whose varn metadata names
// the organization. The runner reads them without verifying the signature,
// so the signature here is a fixed text.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

// `organization_id` nullopt leaves the varn metadata out.
std::string RegistrationToken(const std::string& issuer,
                              std::optional<std::string> organization_id = "org-1");

}  // namespace testsupport
