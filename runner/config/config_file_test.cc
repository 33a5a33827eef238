/*
 * Runs Save and Load against real files in temporary directories, checking the exact text written,
 * the record read back and the wording of errors. Equality of two records covers each field,
 * stored or not, so the round-trip tests first bring the unstored ones into line: key paths are
 * derived by Load, while name and labels are lost. Load does not validate, which lets tests look
 * at a record before defaults are filled in. Malformed input is covered by a table of cases that
 * share one test body.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runner/config/config.h"
#include "testsupport/file_mode.h"
#include "testsupport/temp_dir.h"

namespace runner::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Load uses this name only in the message for a missing file, so most tests do not depend on its
// value.
constexpr std::string_view kRoot = "tollmarsh-runner";

// A runner as configure leaves it: validated, log settings completed, token
// cleared.
Config FreshRunner(const std::string& dir) {
  Config c;
  c.server = "https://vanto.example.com/";
  c.token = "registration-token";
  c.name = "build-01";
  c.labels = {"os:linux", "self-hosted"};
  c.working_directory = dir;
  c.execution_modes = {"docker"};
  c.container_runtime.socket_path = "/var/run/docker.sock";
  // A fatal ASSERT_TRUE cannot be used in a function that returns a value, so a failure here is
  // recorded and the function goes on. Validation also drops the slash at the end of the server
  // address, which is why the saved file shows none.
  EXPECT_TRUE(c.Validate());
  // Validate checks the log settings but does not fill them; that is left to the logging set-up,
  // which this line stands in for.
  c.log_settings = DefaultLogSettings();
  c.runner_id = "0193a5b2-7c1d-7e00-9a4b-3f2a1c5d6e7f";
  c.organization_id = "org-42";
  c.token.clear();
  return c;
}

TEST(SaveLoad, FreshRunnerFileHoldsOnlyItsIdentity) {
  testsupport::TempDir dir;
  Config c = FreshRunner(dir.str());
  // Kept to show later that saving leaves the caller's record unchanged, with its defaults still
  // filled in.
  Config before = c;
  ASSERT_TRUE(c.Save());

  // Compared as a whole, so a default that slipped through, a changed key order or a different
  // indent fails the test. No log_settings section appears because all five values equal their
  // defaults, and the container section shrinks to its socket path.
  EXPECT_EQ(dir.Read("config.yaml"),
            "server: https://vanto.example.com\n"
            "runner_id: 0193a5b2-7c1d-7e00-9a4b-3f2a1c5d6e7f\n"
            "organization_id: org-42\n"
            "working_directory: " +
                dir.str() +
                "\n"
                "execution_modes:\n"
                "    - docker\n"
                "container_runtime:\n"
                "    socket_path: /var/run/docker.sock\n");
  EXPECT_EQ(testsupport::FileMode(dir.str() + "/config.yaml"), 0600u);
  // The defaults were cleared on a copy only.
  EXPECT_EQ(c, before);

  auto loaded = Load(dir.str(), kRoot);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->server, "https://vanto.example.com");
  EXPECT_EQ(loaded->private_key_path, dir.str() + "/varn-runner.key");
  EXPECT_EQ(loaded->public_key_path, dir.str() + "/varn-runner.pub");
  // Validation puts back what the file left out, such as the time-outs and the dropped
  // capabilities. Without it the loaded record would hold zeroes and absent lists and could not
  // equal the one saved.
  ASSERT_TRUE(loaded->Validate());
  loaded->log_settings = DefaultLogSettings();
  // Not stored: name, labels.
  before.name.clear();
  before.labels.clear();
  EXPECT_EQ(*loaded, before);
}

// No validation takes place here, so values go to the file and back exactly as set. That is what
// allows the negative cleanup_timeout, which neither Save nor Load refuses. Each container setting
// differs from its default, since an equal one would be cleared on saving and come back as zero,
// empty or absent.
TEST(SaveLoad, EveryStoredFieldRoundTrips) {
  testsupport::TempDir dir;
  Config c;
  c.server = "http://10.0.0.1:8080";
  c.token = "tok";
  c.runner_id = "123";  // reads as a number unless quoted
  c.organization_id = "true";
  c.working_directory = dir.str();
  c.skip_polling = true;
  c.poll_timeout = 90s;
  c.request_timeout = 1500ms;
  // The zero for max_backups is not written, and a key that is absent loads as zero, so it still
  // round-trips.
  c.log_settings = {"/var/log/runner.log", 5, 0, 7, "trace"};
  c.execution_modes = {"native", "docker"};
  ContainerRuntimeConfig& r = c.container_runtime;
  r.socket_path = "tcp://127.0.0.1:2375";
  r.docker_config_dir = "/root/.docker";
  r.cleanup_timeout = -5;
  r.stop_timeout = 3;
  r.remove_timeout = 4;
  r.image_pull_policy = "Never";
  r.permission_fixer_image = "alpine:3.20";
  r.dropped_capabilities = std::vector<std::string>{"NET_RAW", "SYS_ADMIN"};
  // Present but empty: it must be written as "[]" and must not come back as an absent list.
  r.security_opts = std::vector<std::string>{};
  r.extra_hosts = {"db:10.0.0.5", "v6:2001:db8::1"};
  r.image_pull_timeout = 30;
  ASSERT_TRUE(c.Save());

  auto loaded = Load(dir.str(), kRoot);
  ASSERT_TRUE(loaded) << loaded.error().Message() << "\n" << dir.Read("config.yaml");
  // The file does not hold the key paths; Load builds them from the working directory, so the
  // expected record needs them too.
  c.private_key_path = dir.str() + "/varn-runner.key";
  c.public_key_path = dir.str() + "/varn-runner.pub";
  EXPECT_EQ(*loaded, c) << dir.Read("config.yaml");
  EXPECT_THAT(dir.Read("config.yaml"), HasSubstr("poll_timeout: 1m30s\n"));
  EXPECT_THAT(dir.Read("config.yaml"), HasSubstr("request_timeout: 1.5s\n"));
  EXPECT_THAT(dir.Read("config.yaml"), HasSubstr("    security_opts: []\n"));
}

// Each text here either reads as another YAML type when left plain, such as "0x1F" or "no", or has
// characters that YAML treats as syntax or could alter, such as an outer space or a line break.
// The writer must quote or escape where needed, and the reader must tell a quoted "~" or "" from a
// null.
TEST(SaveLoad, TextsThatLookLikeOtherValuesRoundTrip) {
  testsupport::TempDir dir;
  std::vector<std::string> tricky = {
      "123",         "-7",      "1.5",     "1e3",   "0x1F",   "0o17",    ".inf",
      "true",        "no",      "ON",      "~",     "null",   "",        "2025-01-31",
      ": x",         "a: b",    "#c",      "a #b",  "- item", "[x]",     "{y}",
      "*ref",        "&anchor", "!tag",    "|",     ">",      "'q'",     "\"dq\"",
      "%dir",        "@at",     "`tick",   " lead", "trail ", "tab\tin", "line\nbreak",
      "back\\slash", "colon:",  "ünïcødé", "1:30",  "1_000"};
  Config c;
  c.server = "https://s";
  c.working_directory = dir.str();
  c.execution_modes = tricky;
  // A list item and a mapping value are written by different calls, so a number-like text is tried
  // in both places. Read as a number, "007" would lose its zeroes.
  c.runner_id = "007";
  ASSERT_TRUE(c.Save());
  auto loaded = Load(dir.str(), kRoot);
  ASSERT_TRUE(loaded) << loaded.error().Message() << "\n" << dir.Read("config.yaml");
  EXPECT_EQ(loaded->execution_modes, tricky) << dir.Read("config.yaml");
  EXPECT_EQ(loaded->runner_id, "007");
}

TEST(SaveLoad, LogLevelAloneLoadsAloneAndSavesAllFive) {
  testsupport::TempDir dir;
  dir.Write("config.yaml",
            "server: https://s\n"
            "working_directory: " +
                dir.str() +
                "\n"
                "log_settings:\n"
                "    level: debug\n");
  auto c = Load(dir.str(), kRoot);
  ASSERT_TRUE(c) << c.error().Message();
  // Loading fills in nothing: the four settings missing from the file stay empty or zero, beside
  // the level that was given.
  EXPECT_EQ(c->log_settings, (LogSettings{"", 0, 0, 0, "debug"}));

  // What logging set-up makes of it: the defaults beside the level.
  LogSettings completed = DefaultLogSettings();
  completed.level = "debug";
  // Log settings are cleared as a group. Only the level differs from the defaults here, yet that
  // is enough to keep all five in the file; clearing field by field would leave the level alone.
  c->log_settings = completed;
  ASSERT_TRUE(c->Save());
  EXPECT_THAT(dir.Read("config.yaml"), HasSubstr("log_settings:\n"
                                                 "    log_file: varn-runner.log\n"
                                                 "    max_size_mb: 100\n"
                                                 "    max_backups: 3\n"
                                                 "    max_age_days: 28\n"
                                                 "    level: debug\n"));
}

// Follows both states of an optional list through load, validation, save and a second load. An
// empty list is the operator's choice and overrides the default; an absent one takes the default
// in memory, which Save then recognises and leaves out.
TEST(SaveLoad, EmptyCapabilityListSurvivesAndAMissingOneIsNotWrittenBack) {
  testsupport::TempDir dir;
  dir.Write("config.yaml",
            "server: https://s\n"
            "container_runtime:\n"
            "    dropped_capabilities: []\n");
  auto c = Load(dir.str(), kRoot);
  ASSERT_TRUE(c);
  // The file names no working directory, and validation would put the process's current one in its
  // place. Save writes to the directory in the record, so it has to be set before both calls.
  c->working_directory = dir.str();
  ASSERT_TRUE(c->Validate());
  EXPECT_EQ(c->container_runtime.dropped_capabilities, std::vector<std::string>{});
  EXPECT_EQ(c->container_runtime.security_opts, DefaultSecurityOpts());
  ASSERT_TRUE(c->Save());
  std::string saved = dir.Read("config.yaml");
  EXPECT_THAT(saved, HasSubstr("container_runtime:\n    dropped_capabilities: []\n"));
  EXPECT_THAT(saved, Not(HasSubstr("security_opts")));
  EXPECT_THAT(saved, Not(HasSubstr("NET_RAW")));

  auto again = Load(dir.str(), kRoot);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->container_runtime.dropped_capabilities, std::vector<std::string>{});
  // Absent again, not the default list: the value filled in by validation never reached the file.
  EXPECT_FALSE(again->container_runtime.security_opts.has_value());
}

// Unknown keys are skipped at the top level and inside both sections, whatever the shape of their
// values. The working directory is kept as written, but joining a file name to it tidies the
// result, so "runs/../work" gives "work/varn-runner.key". The path stays relative until
// validation.
TEST(Load, IgnoresUnknownKeysAndKeepsRelativeKeyPaths) {
  testsupport::TempDir dir;
  dir.Write("config.yaml",
            "server: https://s\n"
            "future_setting: {a: 1}\n"
            "working_directory: runs/../work\n"
            "log_settings:\n"
            "    colour: blue\n"
            "container_runtime:\n"
            "    gpu: true\n"
            "    stop_timeout_seconds: 7\n");
  auto c = Load(dir.str(), kRoot);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->server, "https://s");
  EXPECT_EQ(c->working_directory, "runs/../work");
  EXPECT_EQ(c->private_key_path, "work/varn-runner.key");
  EXPECT_EQ(c->public_key_path, "work/varn-runner.pub");
  EXPECT_TRUE(c->log_settings.IsEmpty());
  // The key in the file is stop_timeout_seconds although the field is stop_timeout; keys come from
  // the row tables, not from the member names.
  EXPECT_EQ(c->container_runtime.stop_timeout, 7);
}

// Joining a key file name to an empty directory would yield a path relative to wherever the
// process runs, so Load skips that step.
TEST(Load, WithoutWorkingDirectoryLeavesKeyPathsEmpty) {
  testsupport::TempDir dir;
  dir.Write("config.yaml", "server: https://s\n");
  auto c = Load(dir.str(), kRoot);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->private_key_path, "");
  EXPECT_EQ(c->public_key_path, "");
}

// No document at all is treated like a null, which counts as an empty mapping. The missing server
// address is for validation to report, not for Load.
TEST(Load, EmptyFileIsAnEmptyRecord) {
  testsupport::TempDir dir;
  dir.Write("config.yaml", "");
  auto c = Load(dir.str(), kRoot);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, Config{});
}

TEST(Load, MissingFileTellsToConfigureWithTheRootCommand) {
  testsupport::TempDir dir;
  auto c = Load(dir.str(), "acme-ci-agent");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "configuration file not found. Run 'acme-ci-agent configure' first");
  // The message is made for the operator and varies with the command name, so callers recognise
  // the case by the wrapped error instead.
  EXPECT_TRUE(c.error().Is(ConfigNotFound()));
}

TEST(Load, UnreadableFileIsAReadError) {
  testsupport::TempDir dir;
  // A directory in the file's place gives a read failure that does not depend on permissions, so
  // the test also holds when run as root.
  std::filesystem::create_directory(dir.path() / "config.yaml");
  auto c = Load(dir.str(), kRoot);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "failed to read config file: refusing " + dir.str() +
                                     "/config.yaml: not a regular file");
  // Something does exist at the path, so a caller must not take this for a runner that was never
  // configured.
  EXPECT_FALSE(c.error().Is(ConfigNotFound()));
}

struct ParseErrorCase {
  std::string name;
  std::string yaml;
  std::string detail;  // expected inside the message after the prefix
};

class ParseErrors : public ::testing::TestWithParam<ParseErrorCase> {};

// The message is built from the outside in: the fixed prefix, the file's path, then the detail
// from the parser or decoder. Only the detail changes from case to case.
TEST_P(ParseErrors, FailWithTheParsePrefix) {
  testsupport::TempDir dir;
  dir.Write("config.yaml", GetParam().yaml);
  auto c = Load(dir.str(), kRoot);
  ASSERT_FALSE(c) << "parsed: " << GetParam().yaml;
  EXPECT_THAT(c.error().Message(),
              StartsWith("failed to parse config file: " + dir.str() + "/config.yaml: "));
  EXPECT_THAT(c.error().Message(), HasSubstr(GetParam().detail));
}

// Names become part of the test names, so they must be unique and hold only letters, digits or
// underscores. A plain 55 is refused because it resolves to a number, while a quoted "55" is a
// text and gets as far as the duration parser, hence the different details. List items add nothing
// to a key's path, so the repeated key inside the list is reported as future.a. In
// EscapedQuoteClosesNothing the backslash makes the last quote part of the text, leaving the
// string open.
const ParseErrorCase kParseErrors[] = {
    {"BareNumberDuration", "server: https://s\npoll_timeout: 55\n", "line 2: poll_timeout"},
    {"BareZeroDuration", "request_timeout: 0\n", "request_timeout"},
    {"QuotedNumberDuration", "poll_timeout: \"55\"\n", "missing unit"},
    {"BadDuration", "poll_timeout: soon\n", "poll_timeout"},
    {"ListWhereTextBelongs", "server: [a, b]\n", "line 1: server"},
    {"TextWhereListBelongs", "execution_modes: docker\n", "execution_modes"},
    {"TextWhereIntegerBelongs", "container_runtime:\n    stop_timeout_seconds: soon\n",
     "line 2: container_runtime.stop_timeout_seconds: cannot read \"soon\" as an integer"},
    {"FractionWhereIntegerBelongs", "log_settings:\n    max_size_mb: 1.5\n",
     "line 2: log_settings.max_size_mb"},
    {"TextWhereBooleanBelongs", "skippolling: maybe\n", "skippolling"},
    {"ScalarWhereMappingBelongs", "log_settings: 5\n", "log_settings"},
    {"NotAMapping", "- a\n- b\n", "mapping"},
    {"BrokenYaml", "server: [unclosed\n", "line"},
    // YAML allows a key once per mapping; the second would silently win.
    {"KeyGivenTwice", "server: https://a\nrunner_id: r1\nserver: https://b\n",
     "line 3: server: duplicate key (first on line 1)"},
    {"QuotedKeyGivenTwice", "\"runner_id\": r1\nrunner_id: r2\n",
     "line 2: runner_id: duplicate key (first on line 1)"},
    {"NestedKeyGivenTwice",
     "server: https://s\nlog_settings:\n    level: debug\n    max_size_mb: 5\n    level: info\n",
     "line 5: log_settings.level: duplicate key (first on line 3)"},
    {"KeyGivenTwiceInUnknownSection", "future:\n    - {a: 1, a: 2}\n",
     "line 2: future.a: duplicate key (first on line 2)"},
    // The parser would read these as closed at the end of the file.
    {"UnclosedDoubleQuoteAtTheEnd", "server: https://s\nlog_settings:\n    level: \"debug\n",
     "line 3: log_settings.level: the quote opened here is never closed"},
    {"UnclosedSingleQuoteAtTheEnd", "runner_id: 'r1\n",
     "line 1: runner_id: the quote opened here is never closed"},
    {"UnclosedQuoteTakesTheLinesAfterIt", "server: \"https://s\nrunner_id: r1\n",
     "line 1: server: the quote opened here is never closed"},
    {"EscapedQuoteClosesNothing", "server: \"https://s\\\"\n",
     "line 1: server: the quote opened here is never closed"},
    // What follows "---" would go unread.
    {"SecondDocument", "server: https://s\n---\nserver: https://other\n",
     "line 3: a second document: the file holds one, without \"---\" in it"},
    {"EmptySecondDocument", "server: https://s\n---\n", "a second document"},
};

// Without this function the cases would be numbered, and a failure would not say which input
// caused it.
INSTANTIATE_TEST_SUITE_P(Config, ParseErrors, ::testing::ValuesIn(kParseErrors),
                         [](const auto& info) { return info.param.name; });

// A key with nothing after it and a "~" are both nulls. For a plain list that means empty, but for
// an optional list it means absent, so validation would later supply the default, unlike with
// "[]". Durations are accepted plain or quoted as long as they carry a unit.
TEST(Load, DurationTextsAndNulls) {
  testsupport::TempDir dir;
  dir.Write("config.yaml",
            "poll_timeout: 1m30s\n"
            "request_timeout: \"250ms\"\n"
            "execution_modes:\n"
            "skippolling: yes\n"
            "container_runtime:\n"
            "    security_opts: ~\n");
  auto c = Load(dir.str(), kRoot);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->poll_timeout, 90s);
  EXPECT_EQ(c->request_timeout, 250ms);
  EXPECT_TRUE(c->execution_modes.empty());
  EXPECT_TRUE(c->skip_polling);
  EXPECT_FALSE(c->container_runtime.security_opts.has_value());
}

// Pairs values equal to their defaults with values just beside them: 55s and 60 vanish, while 31s
// against 30s and 11 against 10 stay. A list is compared as a whole, so one extra entry keeps the
// default entry in the file too. The record is not validated, so no other values are filled in.
TEST(Save, NonDefaultTimeoutsAreKeptAndDefaultsCleared) {
  testsupport::TempDir dir;
  Config c;
  c.server = "https://s";
  c.working_directory = dir.str();
  c.poll_timeout = 55s;
  c.request_timeout = 31s;
  c.container_runtime.cleanup_timeout = 60;
  c.container_runtime.stop_timeout = 11;
  c.container_runtime.permission_fixer_image = "busybox:1.38.0";
  c.container_runtime.security_opts = std::vector<std::string>{"no-new-privileges:true", "x"};
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(dir.Read("config.yaml"),
            "server: https://s\n"
            "working_directory: " +
                dir.str() +
                "\n"
                "request_timeout: 31s\n"
                "container_runtime:\n"
                "    stop_timeout_seconds: 11\n"
                "    security_opts:\n"
                "        - no-new-privileges:true\n"
                "        - x\n");
}

TEST(Save, ExistingFileIsTruncatedAndAMissingDirectoryFails) {
  testsupport::TempDir dir;
  // Much longer than the new content, so any part of the old file left behind would show up in the
  // comparison.
  dir.Write("config.yaml", std::string(4096, '#'));
  Config c;
  c.server = "https://s";
  c.working_directory = dir.str();
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(dir.Read("config.yaml"), "server: https://s\nworking_directory: " + dir.str() + "\n");

  // Save does not create the working directory. The error names the final config.yaml path, the
  // one an operator would look for.
  c.working_directory = dir.str() + "/gone";
  auto st = c.Save();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to write config file: open " + dir.str() +
                                      "/gone/config.yaml: no such file or directory");
}

}  // namespace
}  // namespace runner::config
