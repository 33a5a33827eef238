// Where a log call comes from: the caller's file, line and qualified
// function name, taken with std::source_location at the library's public
// entry points and shortened for the records. File names are the same on
// every machine: the build maps the source directory onto
// "git.tollmarsh.com/tollmarsh-runner/" (-fmacro-prefix-map).
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace structlog {

// The code-hosting prefix that the library's users' source paths begin with.
// The build maps this project's source directory onto
// "<prefix>tollmarsh-runner/", so the paths in records do not depend on
// where the tree was checked out.
inline constexpr std::string_view kCodeHostPrefix = "git.tollmarsh.com/";

// The path from the last occurrence of the code-hosting prefix on; without
// one, from the last "/" on (the slash kept). A path whose cut would start at
// its first character, or that has no "/", stays whole.
std::string ShortenPath(std::string_view path);

// The qualified function name of the compiler's function text, without
// return type, parameters, qualifiers and template bindings:
// "static int a::B<T>::f(int, T) [with T = double]" gives "a::B<T>::f".
std::string QualifiedFunctionName(std::string_view pretty);

struct Caller {
  std::string file;  // shortened
  int line = 0;
  std::string function;  // qualified
};

Caller CallerOf(const std::source_location& where);

}  // namespace structlog
