/*
 * Builds argument lists and a reduced environment for the runner executable and hands them to the
 * process helpers of testsupport, either to wait for the end or to keep a background child. Both
 * ways start from the same RunnerEnv(), so variables of the test's own environment reach the
 * runner only if listed there or passed as extra. The remaining functions prepare a working
 * directory or inspect what a run left in it or holds open.
 */
#include "tests/e2e.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace e2e {

std::map<std::string, std::string> RunnerEnv() {
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "HOME", "TMPDIR", "XDG_RUNTIME_DIR"}) {
    // An unset variable is left out rather than passed as empty; getenv returns null for it, which
    // must not be made into a string.
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  if (!env.contains("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  return env;
}

testsupport::ProcessResult Run(const std::vector<std::string>& args, const std::string& cwd,
                               const std::string& stdin_text) {
  std::vector<std::string> argv{kExe};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProcess(argv, {.cwd = cwd, .env = RunnerEnv(), .stdin_text = stdin_text});
}

namespace {

// `run` in `cwd`, started through `prefix` (a program that ends by executing
// the rest of its arguments), with `extra_env` added to RunnerEnv().
std::unique_ptr<testsupport::ChildProcess> StartRunThrough(
    std::vector<std::string> prefix, const std::string& cwd,
    const std::vector<std::string>& extra_args,
    const std::map<std::string, std::string>& extra_env) {
  // The prefix goes in front of the executable: an empty one gives {kExe, "run", ...}, while one
  // ending in "sh" hands the same words to the shell as its "$@".
  std::vector<std::string> argv = std::move(prefix);
  argv.insert(argv.end(), {kExe, "run"});
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  std::map<std::string, std::string> env = RunnerEnv();
  // Applied last, so an extra variable replaces one of the same name from RunnerEnv().
  for (const auto& [name, value] : extra_env) env[name] = value;
  return std::make_unique<testsupport::ChildProcess>(
      argv, testsupport::ProcessOptions{.cwd = cwd, .env = env, .stdin_text = ""});
}

}  // namespace

std::unique_ptr<testsupport::ChildProcess> StartRun(
    const std::string& cwd, std::vector<std::string> extra_args,
    const std::map<std::string, std::string>& extra_env) {
  return StartRunThrough({}, cwd, extra_args, extra_env);
}

// Private propagation keeps the unmounts inside the new namespace. In a mountinfo line such as "36
// 35 0:30 / /sys/fs/cgroup rw shared:9 - cgroup2 cgroup2 rw", the scan from field 7 stops at the
// "-" in field 8, field 9 matches, and field 5, the mount point, is printed. A failed unmount
// exits with 97 instead of starting the runner. The last "sh" only fills $0, so that "$@" begins
// with the executable.
std::unique_ptr<testsupport::ChildProcess> StartRunWithoutCgroups(
    const std::string& cwd, std::vector<std::string> extra_args,
    const std::map<std::string, std::string>& extra_env) {
  // unshare execs in place (no fork), and so does the shell: the child is
  // the runner itself, for signals and its exit status.
  return StartRunThrough(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
       // The type follows the "-" that ends a mount's optional fields.
       "for m in $(awk '{i = 7; while ($i != \"-\") i++; if ($(i + 1) == \"cgroup2\") print $5}' "
       "/proc/self/mountinfo); "
       "do umount -l \"$m\" || exit 97; done; exec \"$@\"",
       "sh"},
      cwd, extra_args, extra_env);
}

void ConfigureNative(const std::string& token, const testsupport::TempDir& dir,
                     std::vector<std::string> extra_args) {
  std::vector<std::string> args{"configure", "--token-stdin", "--execution-mode",
                                "native",    "--name",        "e2e-box"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  testsupport::ProcessResult r = Run(args, dir.str(), token + "\n");
  // A failure here returns from this helper only; the calling test carries on unless it checks for
  // it.
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
}

void AddSlashToServer(const testsupport::TempDir& dir, const std::string& url) {
  // Matching the newline too limits the change to an address that ends its line, and a second call
  // adds no second slash.
  dir.Write("config.yaml", ReplaceAll(dir.Read("config.yaml"), url + "\n", url + "/\n"));
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so replacing "a" with "aa" ends. `from` must not
  // be empty, as it would match at every position without end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path LogFile(const testsupport::TempDir& dir) {
  return dir.path() / "varn-runner-log" / "varn-runner.log";
}

bool HoldsFileIn(pid_t pid, const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // The link of a deleted file reads like "/dir/name (deleted)", so its parent is still `dir`.
    // The comparison is exact: files in subdirectories do not count.
    if (std::filesystem::read_symlink(e.path(), ec).parent_path() == dir) return true;
  }
  return false;
}

}  // namespace e2e
