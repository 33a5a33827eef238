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

// The argument and environment vectors of a new process, built before it is
// started (after a fork nothing may allocate). Not copyable: the vectors
// point into the object.
class ExecVectors {
 public:
  ExecVectors(const std::vector<std::string>& argv,
              const std::optional<std::map<std::string, std::string>>& env);
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;
  char** Argv() { return args_.data(); }
  // The given environment, or the test's own when none was given.
  char** Envp() { return envp_; }

 private:
  std::vector<std::string> arg_storage_;
  std::vector<char*> args_;
  std::vector<std::string> env_storage_;
  std::vector<char*> env_;
  char** envp_;
};

// argv[0] is the program's path. Aborts the test binary only on a spawn failure.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace testsupport
