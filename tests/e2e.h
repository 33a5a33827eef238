// Helpers of the end-to-end tests: the built runner executable run against
// the job-service double in a temporary working directory.
//
// The tests of this directory run the built executable: cli_test the
// command tree as an operator meets it; e2e_test `configure`, `run` (native
// jobs, signals, the lock, the service's stops and cancels, secrets kept out
// of logs, stops while logs and reports are still going out), `delete`,
// planted files, refused job ids, the processes of native jobs, what they
// leave in their directories and the recovery after a killed runner,
// against the job-service and object-store doubles, and the self-update of
// release builds of the runner
// (tollmarsh-runner-release-e2e-v1 and -v2) against the release-server
// double; e2e_docker_test container jobs on the private dockerd, and what
// they leave on (and how a stop ends with) an engine that is stopped, killed
// or frozen under them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/job_service.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace e2e {

inline const std::string kExe = RUNNER_EXE;
inline const std::string kName = RUNNER_NAME;
inline const std::string kTestData = TESTDATA_DIR;
// How long a run of the executable may take to do what a test waits for.
inline constexpr std::chrono::seconds kLong{60};

// The runner's environment in these tests: no forced update channel, no
// proxy, the test's PATH and HOME.
std::map<std::string, std::string> RunnerEnv();

// Runs the executable to its end in `cwd` with `args`.
testsupport::ProcessResult Run(const std::vector<std::string>& args, const std::string& cwd,
                               const std::string& stdin_text = "");

// Starts `run` in the background, with `extra_env` added to RunnerEnv().
std::unique_ptr<testsupport::ChildProcess> StartRun(
    const std::string& cwd, std::vector<std::string> extra_args = {},
    const std::map<std::string, std::string>& extra_env = {});

// StartRun in a mount namespace of its own without the cgroup2 file system,
// as on a machine where the runner may make no cgroup: the native jobs'
// processes are then found by their process groups, the runner their
// subreaper.
std::unique_ptr<testsupport::ChildProcess> StartRunWithoutCgroups(
    const std::string& cwd, std::vector<std::string> extra_args = {},
    const std::map<std::string, std::string>& extra_env = {});

// A runner configured in `dir` against the service the token names, through the real
// `configure` (native mode, token on standard input); fails the test when
// configure does not succeed.
void ConfigureNative(const std::string& token, const testsupport::TempDir& dir,
                     std::vector<std::string> extra_args = {});

// `text` with every `from` replaced by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

// Ends the server address `url` in `dir`'s config.yaml with a "/", as an
// operator may write it (validation takes it off).
void AddSlashToServer(const testsupport::TempDir& dir, const std::string& url);

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The runner's log file in a working directory.
std::filesystem::path LogFile(const testsupport::TempDir& dir);

// Whether process `pid` holds a file of `dir` open (one without a name
// included).
bool HoldsFileIn(pid_t pid, const std::filesystem::path& dir);

}  // namespace e2e
