// JSON as the runner reads and writes it: nlohmann's document tree with the
// document's member order kept, parsing that returns its errors, and a
// compact writer with a choice of string escaping. Records are read from
// objects through tables of their fields (fields.h).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_string.h"

namespace runner::json {

// Document order is kept: with several members for one field, the last wins.
using Value = nlohmann::ordered_json;

// How strings are written: the escaper all JSON text of ours shares, here
// in its standard form or the platform's HTML-safe one (core/json_string.h;
// the step log's entries are written with it directly).
using Escaping = core::JsonEscaping;

// How a syntax error is told: with the parser's message, which quotes the
// text near the fault, or by position alone, for a text that may hold a
// secret.
enum class SyntaxErrors { kQuoted, kPositionOnly };

// Parses a whole JSON text. Errors: "invalid JSON: <message>", or
// "invalid JSON near byte N".
core::Result<Value> Parse(std::string_view text, SyntaxErrors errors);

// Compact text: no white space between tokens, members in their order.
std::string Write(const Value& v, Escaping escaping);

// The same value with the members of every object sorted by name (byte
// order), at every depth.
Value SortedDeep(const Value& v);

}  // namespace runner::json
