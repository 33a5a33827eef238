// What a plain (unquoted) YAML scalar means to a YAML reader. The writer
// quotes every text that would not read back as the same text, and the
// reader refuses a plain number where a duration text belongs.
#pragma once

#include <string_view>

namespace runner::config {

enum class ScalarKind { kNull, kBool, kInt, kFloat, kTimestamp, kText };

// The kind a plain scalar resolves to under YAML 1.2 and the YAML 1.1 forms
// that common readers still honour (yes/no/on/off, 0b1010, 1_000, 1:30).
ScalarKind ResolvePlain(std::string_view text);

// True when `text` written bare would not read back as the same text.
bool NeedsQuotes(std::string_view text);

}  // namespace runner::config
