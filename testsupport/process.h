// Runs a program to completion for a test and captures what it printed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exit_status = -1;  // the exit status, or 128+signal when killed
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string cwd;                                        // "" keeps the test's directory
  std::optional<std::map<std::string, std::string>> env;  // nullopt inherits the test's
  std::string stdin_text;
};

// argv[0] is the program's path. Aborts the test binary only on a spawn failure.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace testsupport
