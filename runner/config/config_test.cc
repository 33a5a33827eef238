/*
 * Runs table-driven checks of how a configuration record is validated and completed, then smaller
 * tests of the path, label, host name and development server helpers. Each table case starts from
 * a record that passes, applies one edit, validates it in place and compares the error text or the
 * resulting fields. Those cases run inside a temporary current directory, so relative and empty
 * paths have a known base and stray files would be noticed. Expected messages are compared as
 * whole strings, so rewording an error means changing the table too.
 */
#include "runner/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "testsupport/temp_dir.h"

namespace runner::config {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Runs the test body inside a fresh current directory and restores the old one.
class InTempCwd : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a null buffer getcwd allocates the result itself, so the text is copied into the member
    // and the buffer freed here.
    char* old = ::getcwd(nullptr, 0);
    old_cwd_ = old;
    std::free(old);
    // The old directory is stored before this step because a fatal failure in SetUp skips the test
    // body but still runs TearDown, which needs that path.
    ASSERT_EQ(::chdir(dir_.str().c_str()), 0);
    // Cases build their expected absolute paths from this string, for example cwd_ + "/runner/a".
    cwd_ = dir_.str();
  }
  // TearDown runs before the fixture's members are destroyed, so the process has already left the
  // temporary directory when dir_ goes away.
  void TearDown() override { ASSERT_EQ(::chdir(old_cwd_.c_str()), 0); }

  // GoogleTest builds a new fixture object for each test, so no two cases share a directory.
  testsupport::TempDir dir_;
  std::string cwd_;

 private:
  std::string old_cwd_;
};

// A record that passes validation, working in `dir`.
Config Valid(const std::string& dir) {
  // Fields not set here keep their initial values, which lets the default cases see them being
  // filled.
  Config c;
  c.server = "https://vanto.example.com";
  c.working_directory = dir;
  return c;
}

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct ValidateCase {
  std::string name;
  // Changes the valid record before validation; `dir` is the temporary current directory, not the
  // working directory below it.
  std::function<void(Config&, const std::string& dir)> edit;
  std::string error;  // "" when validation succeeds
  // Looks at the record after validation, on failure as well as success; null when the outcome
  // alone matters.
  std::function<void(const Config&, const std::string& dir)> check;
};

// The fixture base supplies the temporary directory and the interface supplies GetParam; the
// interface is used because InTempCwd already derives from Test.
class ValidateTable : public InTempCwd, public ::testing::WithParamInterface<ValidateCase> {};

TEST_P(ValidateTable, Case) {
  const ValidateCase& tc = GetParam();
  // This directory is named but never created, so the emptiness check at the end also shows that
  // validation does not need it to exist.
  std::string work = cwd_ + "/work";
  Config c = Valid(work);
  tc.edit(c, cwd_);
  // Validate changes `c` itself, so the later check sees the completed values and not the edited
  // ones.
  auto st = c.Validate();
  // Both branches assert fatally, so a case with the wrong outcome stops before its check can add
  // misleading failures.
  if (tc.error.empty()) {
    ASSERT_TRUE(st) << st.error().Message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), tc.error);
  }
  // A std::function made from nullptr converts to false, so rows without a check are skipped here.
  if (tc.check) tc.check(c, cwd_);
  // Validating reads and completes the record only: the working directory
  // (and anything else) is made by whoever works there.
  EXPECT_TRUE(std::filesystem::is_empty(cwd_));
}

// Rows are independent and their order carries no meaning. An empty error text marks a case that
// must succeed.
const ValidateCase kValidateCases[] = {
    {"MissingServer", [](Config& c, auto&) { c.server.clear(); }, "server address is required",
     // The first failure ends validation: nothing else is filled.
     [](const Config& c, auto&) { EXPECT_EQ(c.poll_timeout, 0ns); }},
    {"OtherScheme", [](Config& c, auto&) { c.server = "ftp://vanto.example.com"; },
     "server must be an HTTP or HTTPS URL (got: ftp://vanto.example.com)", nullptr},
    {"UpperCaseScheme", [](Config& c, auto&) { c.server = "HTTPS://vanto.example.com"; },
     "server must be an HTTP or HTTPS URL (got: HTTPS://vanto.example.com)", nullptr},
    {"NoScheme", [](Config& c, auto&) { c.server = "vanto.example.com"; },
     "server must be an HTTP or HTTPS URL (got: vanto.example.com)", nullptr},
    {"PlainHttpAccepted", [](Config& c, auto&) { c.server = "http://localhost:8080"; }, "",
     [](const Config& c, auto&) { EXPECT_EQ(c.server, "http://localhost:8080"); }},
    {"OneTrailingSlashRemoved", [](Config& c, auto&) { c.server = "https://vanto.example.com/"; },
     "", [](const Config& c, auto&) { EXPECT_EQ(c.server, "https://vanto.example.com"); }},
    {"OnlyOneTrailingSlashRemoved",
     [](Config& c, auto&) { c.server = "https://vanto.example.com/api//"; }, "",
     [](const Config& c, auto&) { EXPECT_EQ(c.server, "https://vanto.example.com/api/"); }},
    {"TimeoutDefaults", [](Config&, auto&) {}, "",
     [](const Config& c, auto&) {
       // The valid record leaves both timeouts at zero, which stands for the default, so 0 becomes
       // 55 s and 30 s.
       EXPECT_EQ(c.poll_timeout, 55s);
       EXPECT_EQ(c.request_timeout, 30s);
     }},
    {"NegativeTimeoutsStay",
     [](Config& c, auto&) {
       // Zero alone counts as unset, and the timeout rows carry no lower bound, so negative
       // durations are neither replaced nor refused.
       c.poll_timeout = -1s;
       c.request_timeout = -2s;
     },
     "",
     [](const Config& c, auto&) {
       EXPECT_EQ(c.poll_timeout, -1s);
       EXPECT_EQ(c.request_timeout, -2s);
     }},
    {"ExplicitTimeoutsStay",
     [](Config& c, auto&) {
       c.poll_timeout = 20s;
       c.request_timeout = 90s;
     },
     "",
     [](const Config& c, auto&) {
       EXPECT_EQ(c.poll_timeout, 20s);
       EXPECT_EQ(c.request_timeout, 90s);
     }},
    {"EmptyWorkingDirectoryIsTheCurrentOne", [](Config& c, auto&) { c.working_directory.clear(); },
     "",
     [](const Config& c, const std::string& dir) {
       // The key paths follow the resolved directory, so an empty setting moves them into the
       // current directory as well.
       EXPECT_EQ(c.working_directory, dir);
       EXPECT_EQ(c.private_key_path, dir + "/varn-runner.key");
       EXPECT_EQ(c.public_key_path, dir + "/varn-runner.pub");
     }},
    {"RelativeWorkingDirectoryMadeAbsolute",
     [](Config& c, auto&) { c.working_directory = "./runs/../runner/a"; }, "",
     [](const Config& c, const std::string& dir) {
       // The path is cleaned as text: "runs/.." cancels out although no "runs" directory exists,
       // leaving "runner/a" below the current directory.
       EXPECT_EQ(c.working_directory, dir + "/runner/a");
       EXPECT_EQ(c.private_key_path, dir + "/runner/a/varn-runner.key");
       EXPECT_EQ(c.public_key_path, dir + "/runner/a/varn-runner.pub");
     }},
    {"AbsoluteWorkingDirectoryCleaned",
     [](Config& c, const std::string& dir) { c.working_directory = dir + "//x/./y/"; }, "",
     [](const Config& c, const std::string& dir) { EXPECT_EQ(c.working_directory, dir + "/x/y"); }},
    {"PullPolicyLowerCaseRefused",
     [](Config& c, auto&) { c.container_runtime.image_pull_policy = "always"; },
     "container_runtime: invalid image_pull_policy \"always\": must be one of Always, "
     "IfNotPresent, Never",
     nullptr},
    {"PullPoliciesAccepted",
     [](Config& c, auto&) { c.container_runtime.image_pull_policy = "IfNotPresent"; }, "",
     [](const Config& c, auto&) {
       EXPECT_EQ(c.container_runtime.image_pull_policy, "IfNotPresent");
     }},
    {"ContainerDefaults", [](Config&, auto&) {}, "",
     [](const Config& c, auto&) {
       const ContainerRuntimeConfig& r = c.container_runtime;
       EXPECT_EQ(r.cleanup_timeout, 60);
       EXPECT_EQ(r.stop_timeout, 10);
       EXPECT_EQ(r.remove_timeout, 30);
       EXPECT_EQ(r.image_pull_timeout, 600);
       // The pull policy has no default in its row, so empty is a value of its own and passes the
       // check on allowed names.
       EXPECT_EQ(r.image_pull_policy, "");
       EXPECT_EQ(r.permission_fixer_image, "busybox:1.38.0");
       EXPECT_THAT(r.dropped_capabilities.value(), ElementsAre("NET_RAW"));
       EXPECT_THAT(r.security_opts.value(), ElementsAre("no-new-privileges:true"));
       EXPECT_TRUE(r.extra_hosts.empty());
       EXPECT_EQ(r.socket_path, "");
     }},
    // Zero stands for the default; below zero is refused, naming the key.
    {"NegativeCleanupTimeoutRefused",
     [](Config& c, auto&) { c.container_runtime.cleanup_timeout = -5; },
     "container_runtime: cleanup_timeout_seconds must be >= 0, got -5", nullptr},
    {"NegativeStopTimeoutRefused", [](Config& c, auto&) { c.container_runtime.stop_timeout = -1; },
     "container_runtime: stop_timeout_seconds must be >= 0, got -1", nullptr},
    {"NegativeRemoveTimeoutRefused",
     [](Config& c, auto&) { c.container_runtime.remove_timeout = -30; },
     "container_runtime: remove_timeout_seconds must be >= 0, got -30", nullptr},
    {"NegativeLogSizeRefused", [](Config& c, auto&) { c.log_settings.max_size_mb = -5; },
     "log_settings: max_size_mb must be >= 0, got -5", nullptr},
    {"NegativeLogBackupsRefused", [](Config& c, auto&) { c.log_settings.max_backups = -1; },
     "log_settings: max_backups must be >= 0, got -1", nullptr},
    {"NegativeLogAgeRefused", [](Config& c, auto&) { c.log_settings.max_age_days = -28; },
     "log_settings: max_age_days must be >= 0, got -28", nullptr},
    {"ZeroLogSettingsAccepted",
     [](Config& c, auto&) {
       // The order is log file, size, backups, age, level. Zeros pass the bounds because those
       // refuse values below zero.
       c.log_settings = {"", 0, 0, 0, "debug"};
     },
     "",
     // Completing them is logging set-up's work.
     [](const Config& c, auto&) {
       EXPECT_EQ(c.log_settings, (LogSettings{"", 0, 0, 0, "debug"}));
     }},
    {"NegativePullTimeoutRefused",
     [](Config& c, auto&) { c.container_runtime.image_pull_timeout = -1; },
     "container_runtime: image_pull_timeout_seconds must be >= 0, got -1", nullptr},
    {"ExplicitValuesKept",
     [](Config& c, auto&) {
       // Each value differs from its default, so a default written over an explicit setting would
       // show up.
       c.container_runtime.permission_fixer_image = "alpine:3";
       c.container_runtime.image_pull_timeout = 5;
       c.container_runtime.dropped_capabilities = std::vector<std::string>{"ALL"};
       c.container_runtime.security_opts = std::vector<std::string>{"seccomp=unconfined"};
     },
     "",
     [](const Config& c, auto&) {
       EXPECT_EQ(c.container_runtime.permission_fixer_image, "alpine:3");
       EXPECT_EQ(c.container_runtime.image_pull_timeout, 5);
       EXPECT_THAT(c.container_runtime.dropped_capabilities.value(), ElementsAre("ALL"));
       EXPECT_THAT(c.container_runtime.security_opts.value(), ElementsAre("seccomp=unconfined"));
     }},
    {"ExplicitlyEmptyListsStayEmpty",
     [](Config& c, auto&) {
       // A present but empty list differs from an absent one: the absent list takes the default,
       // while this one asks for no entries and must survive.
       c.container_runtime.dropped_capabilities = std::vector<std::string>{};
       c.container_runtime.security_opts = std::vector<std::string>{};
     },
     "",
     [](const Config& c, auto&) {
       // Presence is asserted fatally first, since the next line dereferences the optional.
       ASSERT_TRUE(c.container_runtime.dropped_capabilities.has_value());
       EXPECT_TRUE(c.container_runtime.dropped_capabilities->empty());
       ASSERT_TRUE(c.container_runtime.security_opts.has_value());
       EXPECT_TRUE(c.container_runtime.security_opts->empty());
     }},
    {"ExtraHostsAccepted",
     [](Config& c, auto&) {
       // The address may itself contain colons, as in "v6:2001:db8::1", and need not be numeric,
       // as in "gw:host-gateway".
       c.container_runtime.extra_hosts = {"db:10.0.0.5", "v6:2001:db8::1", "gw:host-gateway"};
     },
     "",
     [](const Config& c, auto&) {
       EXPECT_THAT(c.container_runtime.extra_hosts,
                   ElementsAre("db:10.0.0.5", "v6:2001:db8::1", "gw:host-gateway"));
     }},
    {"ExtraHostWithoutColon",
     [](Config& c, auto&) {
       // The good first entry shows that checking goes on past it to the bad second one.
       c.container_runtime.extra_hosts = {"db:1.2.3.4", "nocolon"};
     },
     "container_runtime: invalid extra_hosts entry \"nocolon\": must be of the form "
     "\"hostname:address\"",
     nullptr},
    {"ExtraHostWithoutName",
     [](Config& c, auto&) { c.container_runtime.extra_hosts = {":10.0.0.5"}; },
     "container_runtime: invalid extra_hosts entry \":10.0.0.5\": must be of the form "
     "\"hostname:address\"",
     nullptr},
    {"ExtraHostWithoutAddress",
     [](Config& c, auto&) {
       // Both entries are bad; the message names "db:", so the first one in list order is
       // reported.
       c.container_runtime.extra_hosts = {"db:", "x"};
     },
     "container_runtime: invalid extra_hosts entry \"db:\": must be of the form "
     "\"hostname:address\"",
     nullptr},
    {"ServerCheckedBeforeContainerSection",
     [](Config& c, auto&) {
       // Both settings are wrong, and the expected message shows that the server is checked first.
       c.server = "";
       c.container_runtime.image_pull_policy = "bad";
     },
     "server address is required", nullptr},
    {"ExecutionModesNeitherCheckedNorDefaulted",
     [](Config& c, auto&) { c.execution_modes = {"bogus"}; }, "",
     [](const Config& c, auto&) { EXPECT_THAT(c.execution_modes, ElementsAre("bogus")); }},
};

// The generator replaces the numeric suffix with the row's name, giving names such as
// Config/ValidateTable.Case/MissingServer.
INSTANTIATE_TEST_SUITE_P(Config, ValidateTable, ::testing::ValuesIn(kValidateCases),
                         [](const auto& info) { return info.param.name; });

// The container section can be validated without a surrounding record, and its errors or defaults
// do not depend on one.
TEST(ContainerRuntimeConfig, ValidateAloneFillsDefaults) {
  ContainerRuntimeConfig r;
  ASSERT_TRUE(r.Validate());
  EXPECT_EQ(r.cleanup_timeout, 60);
  EXPECT_EQ(r.image_pull_timeout, 600);
  // The left side is an optional list, and an absent one compares unequal to any list, so this
  // also proves that it was filled.
  EXPECT_EQ(r.dropped_capabilities, DefaultDroppedCapabilities());
}

// The record does not know its file; what read it from one names it.
TEST(ValidateLoaded, NamesTheFileAndTheSection) {
  Config c;
  c.server = "https://s";
  c.working_directory = "/srv/runner";
  c.log_settings.max_size_mb = -5;
  // The message is built in layers: the bound names the key and value, the section name goes
  // before it, and the file path in front of both.
  auto st = ValidateLoaded(c, "/srv/runner");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "/srv/runner/config.yaml: log_settings: max_size_mb must be >= 0, got -5");
  // Zero stands for the default and is within the bound, so the same record now passes.
  c.log_settings.max_size_mb = 0;
  EXPECT_TRUE(ValidateLoaded(c, "/srv/runner"));
}

TEST(GetConfigPath, JoinsTheDirectoryOrTheCurrentOne) {
  EXPECT_EQ(GetConfigPath("/srv/runner").value(), "/srv/runner/config.yaml");
  // A trailing slash is not doubled, and a relative directory stays relative.
  EXPECT_EQ(GetConfigPath("rel/dir/").value(), "rel/dir/config.yaml");
  char* cwd = ::getcwd(nullptr, 0);
  EXPECT_EQ(GetConfigPath("").value(), std::string(cwd) + "/config.yaml");
  std::free(cwd);
}

TEST(SystemLabels, AppendOsAndArchitecture) {
  // Given labels keep their place and are not filtered, even the empty one; the system labels
  // follow them.
  EXPECT_THAT(AddSystemLabels({"gpu", ""}), ElementsAre("gpu", "", "os:linux", "arch:amd64"));
  EXPECT_THAT(AddSystemLabels({}), ElementsAre("os:linux", "arch:amd64"));
}

TEST(DefaultName, IsTheHostName) {
  // The zeroed buffer and the length one short of its size keep the name terminated even if
  // gethostname cuts it off.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(GenerateDefaultName().value(), host);
}

TEST(DevelopmentServer, RecognisedByItsHostName) {
  Config c;
  c.server = "https://vanto.example.com";
  EXPECT_FALSE(c.IsDevelopmentServer());
  // The scheme and port differ from a bare host name, so recognition must not depend on comparing
  // the whole address.
  c.server = std::string("http://") + std::string(kDevelopmentHost) + ":8080";
  EXPECT_TRUE(c.IsDevelopmentServer());
}

}  // namespace
}  // namespace runner::config
