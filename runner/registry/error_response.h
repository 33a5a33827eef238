// The job service's error body: {"message": ..., "code": ...}, read the
// lenient way (member names in any letter case, other members skipped).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runner::registry {

struct ErrorResponse {
  std::string message;
  std::string code;
};

// Nothing when the body is not a JSON object or a member has the wrong type.
std::optional<ErrorResponse> ParseErrorResponse(std::string_view body);

}  // namespace runner::registry
