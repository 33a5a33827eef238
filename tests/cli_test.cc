// The command tree as an operator meets it: the built executable run in a
// temporary directory, its output and exit status checked.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ProcessResult;
using testsupport::RunProcess;

ProcessResult RunExe(const std::string& exe, std::vector<std::string> args, const std::string& cwd,
                     const std::string& stdin_text = "") {
  args.insert(args.begin(), exe);
  return RunProcess(args, {.cwd = cwd, .env = std::nullopt, .stdin_text = stdin_text});
}

const std::string kName = RUNNER_NAME;

struct CliCase {
  std::string label;
  std::vector<std::string> args;
  int status;
  std::string out_prefix;  // standard output starts with this ("" = must be empty)
  std::string err_exact;   // standard error equals this, unless err_contains is set
  std::vector<std::string> err_contains = {};
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.label; }

class CliTable : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTable, OutputAndStatus) {
  const CliCase& c = GetParam();
  testsupport::TempDir dir;
  ProcessResult r = RunExe(RUNNER_EXE, c.args, dir.str());
  EXPECT_EQ(r.exit_status, c.status) << r.err;
  if (c.out_prefix.empty()) {
    EXPECT_EQ(r.out, "");
  } else {
    EXPECT_THAT(r.out, StartsWith(c.out_prefix));
  }
  if (c.err_contains.empty()) {
    EXPECT_EQ(r.err, c.err_exact);
  } else {
    for (const std::string& s : c.err_contains) EXPECT_THAT(r.err, HasSubstr(s));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.yaml"));
}

const std::string kRootHelp =
    "Tollmarsh Vanto Varn Runner connects your infrastructure to Tollmarsh Vanto and executes "
    "CI/CD tasks.\n\nUsage:\n  " +
    kName +
    " [command]\n\nAvailable Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  configure   Configure the Tollmarsh Vanto Varn Runner\n"
    "  delete      Delete the Tollmarsh Vanto Varn Runner from the server\n"
    "  help        Help about any command\n"
    "  run         Connects the runner to Tollmarsh Vanto\n"
    "  version     Show Tollmarsh Vanto Varn Runner version\n\nFlags:\n"
    "  -h, --help   help for " +
    kName + "\n\nUse \"" + kName + " [command] --help\" for more information about a command.\n";

const std::string kRunUsage = "Usage:\n  " + kName +
                              " run [flags]\n\nFlags:\n"
                              "      --disable-updates      Disable updates from being downloaded "
                              "and applied automatically\n"
                              "  -h, --help                 help for run\n"
                              "      --log-level string     Set log level (panic, fatal, error, "
                              "warn, info, debug, trace)\n"
                              "      --working-dir string   Override working directory from "
                              "configuration\n";

INSTANTIATE_TEST_SUITE_P(
    Commands, CliTable,
    ::testing::Values(
        CliCase{"no_arguments", {}, 0, kRootHelp, ""},
        CliCase{"help_flag", {"--help"}, 0, kRootHelp, ""},
        CliCase{"unknown_command",
                {"frob"},
                1,
                "",
                "Error: unknown command \"frob\" for \"" + kName + "\"\n"},
        CliCase{
            "near_miss",
            {"rn"},
            1,
            "",
            "Error: unknown command \"rn\" for \"" + kName + "\"\n\nDid you mean this?\n\trun\n\n"},
        CliCase{"unknown_flag",
                {"run", "--bogus"},
                1,
                "",
                kRunUsage + "\nError: unknown flag: --bogus\n"},
        CliCase{"missing_value",
                {"configure", "--name"},
                1,
                "",
                "",
                {"Usage:\n", "Error: flag needs an argument: --name\n"}},
        CliCase{"help_run", {"help", "run"}, 0, "Start the Tollmarsh Vanto Varn Runner", ""},
        CliCase{"run_help_flag", {"run", "--help"}, 0, "Start the Tollmarsh Vanto Varn Runner", ""},
        CliCase{
            "help_unknown_topic", {"help", "frob"}, 0, "Unknown help topic [`frob`]\nUsage:", ""},
        CliCase{"completion_help",
                {"completion"},
                0,
                "Generate the autocompletion script for " + kName,
                ""},
        CliCase{"completion_shell_help",
                {"completion", "bash", "--help"},
                0,
                "Generate the autocompletion script for bash.\n\nTo load completions in your "
                "current shell session:\n\n\tsource <(" +
                    kName + " completion bash)\n\nUsage:\n  " + kName +
                    " completion bash\n\nFlags:\n  -h, --help   help for bash\n",
                ""},
        CliCase{"help_completion_shell",
                {"help", "completion", "fish"},
                0,
                "Generate the autocompletion script for fish.\n",
                ""},
        CliCase{
            "flag_value",
            {"run", "--disable-updates=maybe"},
            1,
            "",
            kRunUsage +
                "\nError: invalid value \"maybe\" for --disable-updates: not a boolean (true or "
                "false)\n"},
        CliCase{"flag_value_of_a_later_occurrence",
                {"configure", "--token-stdin=true", "--token-stdin=nope"},
                1,
                "",
                "",
                {"Usage:\n",
                 "\nError: invalid value \"nope\" for --token-stdin: not a boolean (true "
                 "or false)\n"}}),
    [](const ::testing::TestParamInfo<CliCase>& info) { return info.param.label; });

TEST(Cli, HelpRunShowsLongHelpThenUsage) {
  testsupport::TempDir dir;
  ProcessResult r = RunExe(RUNNER_EXE, {"help", "run"}, dir.str());
  EXPECT_EQ(r.out,
            "Start the Tollmarsh Vanto Varn Runner and connect to Tollmarsh Vanto.\n"
            "The runner will load configuration from config.yaml, check for updates,\n"
            "connect to the server, and begin processing tasks. Command-line flags\n"
            "override saved configuration values.\n\n" +
                kRunUsage);
}

TEST(Cli, ConfigureUsageShowsDefaultsAndTypes) {
  testsupport::TempDir dir;
  ProcessResult r = RunExe(RUNNER_EXE, {"configure", "--help"}, dir.str());
  EXPECT_THAT(r.out,
              HasSubstr("      --execution-mode strings         Execution mode (native, docker). "
                        "Repeatable. Defaults to docker.\n"));
  EXPECT_THAT(r.out,
              HasSubstr("      --log-level string               Log level (panic, fatal, error, "
                        "warn, info, debug, trace) (default \"info\")\n"));
  EXPECT_THAT(r.out, HasSubstr("      --no-default-labels              Disable default labels\n"));
}

TEST(Cli, CompletionScriptsAreGeneratedFromTheTree) {
  testsupport::TempDir dir;
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    ProcessResult r = RunExe(RUNNER_EXE, {"completion", shell}, dir.str());
    EXPECT_EQ(r.exit_status, 0) << shell;
    EXPECT_THAT(r.out, HasSubstr("configure")) << shell;
  }
  ProcessResult bash = RunExe(RUNNER_EXE, {"completion", "bash"}, dir.str());
  dir.Write("completion.bash", bash.out);
  ProcessResult sourced = RunProcess(
      {"/bin/bash", "-c",
       "set -e; source ./completion.bash; COMP_WORDS=(" + kName +
           " run --dis); COMP_CWORD=2; _tollmarsh_runner_complete; echo \"${COMPREPLY[*]}\""},
      {.cwd = dir.str(), .env = std::nullopt, .stdin_text = ""});
  EXPECT_EQ(sourced.exit_status, 0) << sourced.err;
  EXPECT_EQ(sourced.err, "");
  EXPECT_EQ(sourced.out, "--disable-updates\n");
  EXPECT_EQ(RunExe(RUNNER_EXE, {"completion", "tcsh"}, dir.str()).exit_status, 1);
}

TEST(Cli, VersionBannerPadsEveryLabelToTheLongestPlusOne) {
  testsupport::TempDir dir;
  ProcessResult r = RunExe(RUNNER_EXE, {"version"}, dir.str());
  ASSERT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, StartsWith(kName + ": Connecting your infrastructure to Tollmarsh Vanto\n\n"
                                        "Version    : dev\n"
                                        "Branch     : dev\n"
                                        "Commit SHA : "));
  EXPECT_THAT(r.out, HasSubstr("\nBuild      : 0\nCompiler   : "));
  EXPECT_THAT(r.out, HasSubstr("\nOS         : linux\nArch       : amd64\n"));
  EXPECT_EQ(r.err, "");
}

// Nobody reads standard output (a pager that quit early): the writes fail
// and the program ends by its own exit, not by SIGPIPE.
TEST(Cli, OutputNobodyReadsDoesNotEndTheProgramBySignal) {
  for (const char* command : {"version", "--help"}) {
    SCOPED_TRACE(command);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The default disposition, whatever this test process has.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipe_signal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string exe = RUNNER_EXE, arg = command;
    char* argv[] = {exe.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
  }
}

TEST(Cli, PositionalWordsAfterACommandAreIgnored) {
  testsupport::TempDir dir;
  ProcessResult r = RunExe(RUNNER_EXE, {"version", "extra", "words"}, dir.str());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, HasSubstr("Version    : dev"));
}

TEST(Cli, AnotherBinaryNameRenamesEveryMessage) {
  testsupport::TempDir dir;
  ProcessResult help = RunExe(RENAMED_EXE, {}, dir.str());
  EXPECT_THAT(help.out, HasSubstr("Usage:\n  acme-ci-agent [command]"));
  EXPECT_THAT(help.out, HasSubstr("help for acme-ci-agent"));
  EXPECT_EQ(help.out.find(kName), std::string::npos);
  ProcessResult unknown = RunExe(RENAMED_EXE, {"frob"}, dir.str());
  EXPECT_EQ(unknown.err, "Error: unknown command \"frob\" for \"acme-ci-agent\"\n");
  ProcessResult version = RunExe(RENAMED_EXE, {"version"}, dir.str());
  EXPECT_THAT(version.out, StartsWith("acme-ci-agent: Connecting your infrastructure"));
  ProcessResult usage = RunExe(RENAMED_EXE, {"run", "--bogus"}, dir.str());
  EXPECT_THAT(usage.err, StartsWith("Usage:\n  acme-ci-agent run [flags]"));
}

}  // namespace
