#include "runner/registry/error_response.h"

#include <strings.h>

#include <nlohmann/json.hpp>

namespace runner::registry {

std::optional<ErrorResponse> ParseErrorResponse(std::string_view body) {
  // ordered_json keeps the body's member order, so that of two spellings of
  // one member the later wins, as with the platform's other readers.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  ErrorResponse out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [key, value] : doc.items()) {
    std::string* field = nullptr;
    if (strcasecmp(key.c_str(), "message") == 0) field = &out.message;
    if (strcasecmp(key.c_str(), "code") == 0) field = &out.code;
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    *field = value.get<std::string>();
  }
  return out;
}

}  // namespace runner::registry
