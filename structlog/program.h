// Process-wide values of the line formats: the program's name and the data
// keys that records never show.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace structlog {

// Bearer tokens and their claims: never written by any record format.
inline constexpr std::array<std::string_view, 3> kExcludedKeys = {"tm_jwt_claims", "tm_jwt",
                                                                  "tm_jwt_token"};

// The program's name from its first argument: the argument cleaned as a
// slash-separated path ("" becomes "."), then the text after its last "/";
// "/opt/app/bin/runner" and "./runner" give "runner", "/" gives "".
std::string BinaryName(std::string_view argv0);

// The name HUMAN records put before a logger's own name; empty until the
// library's start-up (or a test) sets it.
std::string ProgramName();
void SetProgramName(std::string name);

}  // namespace structlog
