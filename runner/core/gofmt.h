// Text forms the runner's messages and files use: durations like "1m30s",
// double-quoted texts with escapes, bracketed lists, padded columns and
// slash-separated path arithmetic.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/core/error.h"

namespace runner::core {

// "0s", "1.5ms", "1.5µs", "2ns", "1m30s", "1h0m0s", "-1.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads the form FormatDuration writes, and any sequence of decimal numbers
// with units (ns, us, µs, ms, s, m, h), optionally signed ("1h30m", "-1.5h",
// "300ms"). A bare number other than 0 is an error.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The text in double quotes with \a \b \f \n \r \t \v \\ \" escapes, \xNN for
// bytes that are not valid UTF-8 and \uNNNN for unprintable characters.
std::string Quote(std::string_view text);

// "[a b c]".
std::string FormatList(std::span<const std::string> items);

// `text` padded with blanks on the right to `width` bytes ("%-*s").
std::string PadRight(std::string_view text, size_t width);

// Joins with `sep`: Join({"a","b"}, ", ") == "a, b".
std::string JoinStrings(std::span<const std::string> items, std::string_view sep);

// Splits at every `sep`; an empty text gives one empty piece.
std::vector<std::string> SplitString(std::string_view text, char sep);

// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view text);

// Lexical clean-up of a slash-separated path: repeated slashes, "." and
// resolvable ".." removed; "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Replaces bytes that are not valid UTF-8 with U+FFFD (one per bad byte).
std::string ToValidUtf8(std::string_view text);
bool IsValidUtf8(std::string_view text);

}  // namespace runner::core
