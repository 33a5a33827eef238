/*
 * Runs tables of inputs through AppendJsonString and compares the exact output bytes. The
 * HTML-safe and standard forms are also parsed back with nlohmann::json, which must yield what
 * ToValidUtf8 makes of the input. The byte form keeps invalid bytes raw, which a strict parser
 * rejects, so there only the bytes are compared.
 */
#include "core/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace core {
namespace {

TEST(JsonString, EscapesInTheStandardAndTheHtmlSafeForm) {
  struct Case {
    std::string name;
    std::string in;
    std::string html_safe;  // without the surrounding quotes
    std::string standard;   // "=" for the same as html_safe
  };
  // A byte that starts no valid sequence gives one U+FFFD and the scan moves on by one byte, so E2
  // 82 gives two: E2 lacks its third byte, then 82 cannot start a sequence. F4 8F BF BF is
  // U+10FFFF and stays, while F4 90 80 80 lies just above and gives four.
  std::vector<Case> cases = {
      {"plain", "hello world", "hello world", "="},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", "="},
      {"short escapes", "\n\r\t\b\f", "\\n\\r\\t\\b\\f", "="},
      {"other controls", std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f", "="},
      {"escape is lower-case hex", "\x1b[0m", "\\u001b[0m", "="},
      {"delete unchanged", "\x7f", "\x7f", "="},
      {"html characters", "<a href=x>&</a>", "\\u003ca href=x\\u003e\\u0026\\u003c/a\\u003e",
       "<a href=x>&</a>"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c", "a\u2028b\u2029c"},
      {"other multi-byte kept", "é€😀\u2027\u202a", "é€😀\u2027\u202a", "="},
      {"stray continuation byte", "a\x80z", "a\uFFFDz", "="},
      {"truncated sequence: one per byte", "\xE2\x82", "\uFFFD\uFFFD", "="},
      {"truncated before ascii", "\xE2\x82x", "\uFFFD\uFFFDx", "="},
      {"overlong form", "\xC0\xAF", "\uFFFD\uFFFD", "="},
      {"overlong three-byte", "\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD", "="},
      {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", "="},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", "="},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "="},
      {"invalid lead byte", "\xFF", "\uFFFD", "="},
      {"a separator cut short", "\xE2\x80", "\uFFFD\uFFFD", "="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (JsonEscaping escaping : {JsonEscaping::kHtmlSafe, JsonEscaping::kStandard}) {
      // "=" falls back to html_safe, so a row cannot use it as a literal expected output.
      const std::string& want =
          escaping == JsonEscaping::kHtmlSafe || c.standard == "=" ? c.html_safe : c.standard;
      std::string out;
      AppendJsonString(out, c.in, escaping);
      EXPECT_EQ(out, "\"" + want + "\"");
      // Whatever the input, a JSON reader gets the input back with bad bytes
      // replaced.
      EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), ToValidUtf8(c.in));
    }
  }
}

TEST(JsonString, TheByteFormEscapesOnlyQuoteBackslashAndControlBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In the raw literals a backslash is an output character; rows that need real bytes such as 0x7F
  // use ordinary literals, where \x is decoded. The NUL input needs its explicit length, since a
  // plain C string would end at it.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00", 1), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x1b", R"("\u001b")"},
      {"\x1f", R"("\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},  // UTF-8 as it is
      {"bad \xff\xfe \xc3", "\"bad \xff\xfe \xc3\""},    // invalid bytes raw
      {"<script>&", R"("<script>&")"},                   // no HTML escaping
      {"a\u2028b", "\"a\u2028b\""},                      // nor of the separators
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the call appends and keeps what was there.
    std::string out = "x";
    AppendJsonString(out, c.in, JsonEscaping::kBytes);
    EXPECT_EQ(out, "x" + c.out) << "input bytes: " << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace core
