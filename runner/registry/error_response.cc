/*
 * Reads an error body through a table of text fields; a body that does not parse and a record that
 * does not decode both give nothing.
 */
#include "runner/registry/error_response.h"

#include "runner/json/fields.h"

namespace runner::registry {

std::optional<ErrorResponse> ParseErrorResponse(std::string_view body) {
  auto doc = json::Parse(body, json::SyntaxErrors::kQuoted);
  if (!doc) return std::nullopt;
  ErrorResponse out;
  const json::Field fields[] = {
      json::TextField("ErrorResponse", "message", &out.message),
      json::TextField("ErrorResponse", "code", &out.code),
  };
  if (!json::DecodeRecord(*doc, "ErrorResponse", fields)) return std::nullopt;
  return out;
}

}  // namespace runner::registry
