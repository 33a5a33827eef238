// `delete` as an operator runs it: removal on the job-service double first,
// local files only after the service agreed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e.h"
#include "testsupport/registered_runner.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testsupport::Call;
using testsupport::HttpReply;

bool Exists(const testsupport::TempDir& dir, const std::string& name) {
  return std::filesystem::exists(dir.path() / name);
}

// The address is stored as url + "/" before the run, so the exact path expected below also shows
// that no doubled slash, such as "//varn/runners/runner-1", reaches the service.
TEST(Delete, RemovesTheRunnerThenItsFiles) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  // WriteRegisteredRunner must come first, as the slash is added by rewriting the config.yaml
  // already in the directory.
  testsupport::WriteRegisteredRunner(service, dir);
  // The client gets the address as validation leaves it, without the "/".
  e2e::AddSlashToServer(dir, service.Url());
  testsupport::ProcessResult r = e2e::Run({"delete"}, dir.str());
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(service.HasRunner("runner-1"));
  auto calls = service.Calls(Call::kRemoveRunner);
  // An assertion that ends the test, because calls[0] is read next and must exist.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].refused, "");
  EXPECT_EQ(calls[0].http.method, "DELETE");
  EXPECT_EQ(calls[0].http.path, "/varn/runners/runner-1");
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  // The nested pair builds the object {"runner_id": "runner-1"}, so an extra field in the body
  // would fail the comparison.
  EXPECT_EQ(calls[0].body, (nlohmann::json{{"runner_id", "runner-1"}}));

  EXPECT_FALSE(Exists(dir, "varn-runner.key"));
  EXPECT_FALSE(Exists(dir, "varn-runner.pub"));
  EXPECT_FALSE(Exists(dir, "config.yaml"));
  // The log stays, with the whole story.
  const std::string log = e2e::ReadFile(e2e::LogFile(dir));
  // ReadFile gives an empty string for a missing log, so these checks fail as well if the log was
  // deleted along with the other files.
  EXPECT_THAT(log, HasSubstr("msg=\"Deleting Tollmarsh Vanto Varn Runner registration...\""));
  EXPECT_THAT(log, HasSubstr("msg=\"Runner deleted successfully from server!\""));
  EXPECT_THAT(log, HasSubstr("msg=\"Cleanup complete!\""));
  EXPECT_THAT(r.out,
              HasSubstr("msg=\"Run '" + e2e::kName + " configure' to set up a new runner.\""));
}

TEST(Delete, RefusedRemovalLeavesEveryFile) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  // Queued before the command starts, so that its removal request meets the 500.
  service.QueueReply(Call::kRemoveRunner,
                     HttpReply{.status = 500, .body = R"({"message":"database down"})"});
  testsupport::ProcessResult r = e2e::Run({"delete"}, dir.str());
  EXPECT_EQ(r.exit_status, 1);
  // Compared whole: the status and the service's raw body reach the operator, and no usage text
  // comes with them.
  EXPECT_EQ(r.err, "Error: failed to delete runner: HTTP 500: {\"message\":\"database down\"}\n");
  EXPECT_TRUE(Exists(dir, "varn-runner.key"));
  EXPECT_TRUE(Exists(dir, "varn-runner.pub"));
  EXPECT_TRUE(Exists(dir, "config.yaml"));
  EXPECT_TRUE(service.HasRunner("runner-1"));
}

TEST(Delete, KeyFilesAlreadyGoneCountAsRemoved) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir, "runner-1", "log_settings:\n    level: debug\n");
  // The key goes away while the service removes the runner (an operator
  // cleaning up by hand at the same time).
  const std::filesystem::path key = dir.path() / "varn-runner.key";
  const std::filesystem::path pub = dir.path() / "varn-runner.pub";
  // The handler deletes both files before it returns the 204, so they are already gone when the
  // client learns that the removal succeeded. It captures the two paths by reference, which holds
  // because Run waits for the client to end while they are in scope.
  service.Server().Handle("DELETE", "/varn/runners/{id}", [&](const testsupport::HttpRequest&) {
    std::filesystem::remove(key);
    std::filesystem::remove(pub);
    return HttpReply{.status = 204};
  });
  testsupport::ProcessResult r = e2e::Run({"delete"}, dir.str());
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  // A file that was missing by then is still reported as removed, in the same words as
  // config.yaml, which the command did find.
  EXPECT_THAT(r.out, HasSubstr("msg=\"Removed: " + key.string() + "\""));
  EXPECT_THAT(r.out, HasSubstr("msg=\"Removed: " + pub.string() + "\""));
  EXPECT_THAT(r.out, HasSubstr("msg=\"Removed: " + dir.str() + "/config.yaml\""));
  EXPECT_THAT(r.out, Not(HasSubstr("Warning")));
  EXPECT_FALSE(Exists(dir, "config.yaml"));
}

// The same command fails twice in one directory: first without a config.yaml, where the usage text
// precedes the error, then with one that lacks a runner ID, where the error stands alone.
TEST(Delete, FailuresBeforeAndAfterLoggingIsSetUp) {
  testsupport::TempDir dir;
  testsupport::ProcessResult r = e2e::Run({"delete"}, dir.str());
  EXPECT_EQ(r.exit_status, 1);
  // Only the start and the end of the output are fixed, so the list of flags between them may
  // change freely.
  EXPECT_THAT(r.err, testing::StartsWith("Usage:\n  " + e2e::kName + " delete [flags]"));
  EXPECT_THAT(r.err, testing::EndsWith("\nError: failed to load configuration: configuration file "
                                       "not found. Run '" +
                                       e2e::kName + " configure' first\n"));

  dir.Write("config.yaml", "server: http://127.0.0.1:9\n");
  r = e2e::Run({"delete"}, dir.str());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "Error: no runner ID found in configuration. The runner may not be registered yet\n");
  EXPECT_TRUE(Exists(dir, "config.yaml"));
}

}  // namespace
