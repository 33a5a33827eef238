// JSON strings, written by the one escaper that every writer of JSON text
// shares: the runner's documents (tokens, the step log's entries, the
// Docker CLI's credentials) and the logging library's records.
//
// Every form escapes what JSON requires: the double quote, the backslash
// and the bytes below 0x20 (\b \t \n \f \r by letter, the others as \u00XX
// in lower-case hex); 0x7F and "/" pass unchanged. Runs of bytes that need
// nothing are copied at once.
#pragma once

#include <string>
#include <string_view>

namespace core {

enum class JsonEscaping {
  // Nothing more: every other byte as it is, undecoded, so UTF-8 text and
  // invalid sequences alike pass unchanged (the logging library's records).
  kBytes,
  // Also each byte that is not valid UTF-8 replaced with U+FFFD.
  kStandard,
  // As kStandard, and "<", ">", "&", U+2028 and U+2029 as \u escapes, so
  // that the text can be embedded in HTML and JavaScript: the platform's
  // form, which its readers expect of tokens and step logs.
  kHtmlSafe,
};

// Appends `text` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text, JsonEscaping escaping);

}  // namespace core
