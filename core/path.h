// Slash-separated path arithmetic on text, without asking the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace core {

// Lexical clean-up of a slash-separated path: repeated slashes, "." and
// resolvable ".." removed; "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The directory a name is in, the text before its last "/" as it stands:
// "/" for a name right below the root, "." for a name without a "/".
std::string DirName(std::string_view path);

// The name after the last "/"; all of `path` when it has none.
std::string BaseName(std::string_view path);

}  // namespace core
