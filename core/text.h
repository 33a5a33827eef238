// Text forms the runner's messages and files use: double-quoted texts with
// escapes, bracketed lists, padded columns, joining, splitting, trimming, ASCII
// case folding and the boolean forms of flags.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

// The digits of lower-case hexadecimal, by value: the escapes of Quote and
// of JSON strings.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// Each byte as two lower-case hexadecimal digits: "\x01\xab" is "01ab".
std::string HexEncode(std::string_view bytes);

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

// SplitString's pieces as views into `text`.
std::vector<std::string_view> SplitView(std::string_view text, char sep);

// ASCII case folding, the same in every locale: every other byte stays as
// it is.
constexpr char AsciiToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string AsciiStrToLower(std::string_view text);
std::string AsciiStrToUpper(std::string_view text);

// Whether the texts are equal but for the case of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view text);

// The boolean forms the service's flags use: 1 t T TRUE true True and
// 0 f F FALSE false False; anything else is "parsing \"<text>\": invalid
// syntax".
Result<bool> ParseBool(std::string_view text);

}  // namespace core
