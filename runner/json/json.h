// JSON as the runner reads and writes it: nlohmann's document tree with the
// document's member order kept, parsing that returns its errors, and a
// compact writer with a choice of string escaping. Records are read from
// objects through tables of their fields (fields.h).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace runner::json {

// Document order is kept: with several members for one field, the last wins.
using Value = nlohmann::ordered_json;

// How strings are written. Both escape what JSON requires (the quote, the
// backslash, control characters; \n \r \t \b \f in their short forms, the
// others as \u00XX in lower-case hex) and replace each byte that is not
// valid UTF-8 with U+FFFD.
enum class Escaping {
  kStandard,
  // Also "<", ">", "&", U+2028 and U+2029 as \u escapes, so that the text
  // can be embedded in HTML and JavaScript: the platform's form, which its
  // readers expect of tokens and step logs.
  kHtmlSafe,
};

// How a syntax error is told: with the parser's message, which quotes the
// text near the fault, or by position alone, for a text that may hold a
// secret.
enum class SyntaxErrors { kQuoted, kPositionOnly };

// Parses a whole JSON text. Errors: "invalid JSON: <message>", or
// "invalid JSON near byte N".
core::Result<Value> Parse(std::string_view text, SyntaxErrors errors);

// Compact text: no white space between tokens, members in their order.
std::string Write(const Value& v, Escaping escaping);

// Appends `text` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text, Escaping escaping);

// The same value with the members of every object sorted by name (byte
// order), at every depth.
Value SortedDeep(const Value& v);

}  // namespace runner::json
