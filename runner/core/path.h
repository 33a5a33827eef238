// Slash-separated path arithmetic on text, without asking the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace runner::core {

// Lexical clean-up of a slash-separated path: repeated slashes, "." and
// resolvable ".." removed; "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace runner::core
