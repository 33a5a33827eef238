/*
 * Turns a route template into the operation list, text pool and verb that Compile takes.
 * ParseTemplate cuts the custom verb off first, then walks the segments from left to right. Emit
 * appends code and operand pairs, while PoolIndex supplies the operands that refer to texts. The
 * first malformed piece ends the parse with an error that quotes the whole template.
 */
#include "schema/routes/path_template.h"

#include <algorithm>
#include <string>

#include "core/text.h"

namespace schema::routes {

using core::Error;
using core::Result;

namespace {

std::unexpected<Error> Bad(std::string_view path_template, const std::string& why) {
  return std::unexpected<Error>(
      Error::New("path template " + core::Quote(path_template) + ": " + why));
}

bool IsIdentifier(std::string_view word) {
  if (word.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!letter(word.front())) return false;
  return std::all_of(word.begin(), word.end(), [&](char c) { return letter(c) || digit(c); });
}

// Checks one dotted part per round. "a." is refused because removing "a." leaves an empty last
// part, and "a..b" fails on the empty part in the middle.
bool IsFieldPath(std::string_view path) {
  for (;;) {
    const size_t dot = path.find('.');
    if (!IsIdentifier(path.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    path.remove_prefix(dot + 1);
  }
}

// The position is computed from begin() only after the insert, which may have moved the vector's
// storage.
int PoolIndex(std::vector<std::string>& pool, std::string_view text) {
  auto it = std::find(pool.begin(), pool.end(), text);
  if (it == pool.end()) it = pool.insert(pool.end(), std::string(text));
  return static_cast<int>(it - pool.begin());
}

void Emit(PatternInput& in, OpCode code, int operand) {
  in.ops.push_back(static_cast<int>(code));
  in.ops.push_back(operand);
}

}  // namespace

Result<PatternInput> ParseTemplate(std::string_view path_template) {
  if (!path_template.starts_with('/')) return Bad(path_template, "does not start with \"/\"");
  std::string_view rest = path_template.substr(1);

  PatternInput in;
  // The verb is what follows the last colon behind the last segment's start
  // and outside its braces.
  const size_t colon = rest.rfind(':');
  // In "/a:b/c" the colon is at 1 and the slash at 3 of "a:b/c", so there is no verb and "a:b"
  // stays a word.
  const size_t last_slash = rest.rfind('/');
  const size_t last_brace = rest.rfind('}');
  if (colon != std::string_view::npos &&
      (last_slash == std::string_view::npos || colon > last_slash) &&
      (last_brace == std::string_view::npos || colon > last_brace)) {
    in.verb = std::string(rest.substr(colon + 1));
    if (in.verb.empty()) return Bad(path_template, "empty verb");
    rest = rest.substr(0, colon);
  }

  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty()) return Bad(path_template, "empty segment");
    if (segment.front() == '{') {
      // A lone "{" is also its own last character and stops here, so at least two characters
      // remain and size() - 2 cannot wrap.
      if (segment.back() != '}') return Bad(path_template, "unterminated variable");
      const std::string_view field = segment.substr(1, segment.size() - 2);
      if (!IsFieldPath(field)) {
        return Bad(path_template, "variable " + core::Quote(field) + " is no field path");
      }
      Emit(in, OpCode::kPush, 0);
      Emit(in, OpCode::kJoin, 1);
      Emit(in, OpCode::kBind, PoolIndex(in.pool, field));
    } else if (segment == "*") {
      Emit(in, OpCode::kPush, 0);
    } else if (segment == "**") {
      Emit(in, OpCode::kPushRest, 0);
    } else if (segment.find_first_of("{}") != std::string_view::npos) {
      return Bad(path_template, "brace inside the word " + core::Quote(segment));
    } else {
      Emit(in, OpCode::kLiteral, PoolIndex(in.pool, segment));
    }
    // After a trailing "/" a slash was still found, so the loop runs once more and reports the
    // empty segment.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return in;
}

}  // namespace schema::routes
