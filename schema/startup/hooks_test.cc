// Start-up hooks at their places in the package order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "schema/registration.h"
#include "schema/startup/startup.h"

namespace schema::startup {
namespace {

// One hook placed at api.scm.event runs against several package lists. The log shows on which call
// it fired.
TEST(HookRunner, RunsBeforeTheFirstPackageOrderedAfterItsPlace) {
  struct Case {
    std::string what;
    std::vector<std::string> packages;  // as they start
    std::vector<std::string> want;      // with "hook" where it ran
  };
  const Case cases[] = {
      {"between its neighbours",
       {"api.annotations", "api.log", "api.version", "api.scm.event", "api", "api.varn"},
       {"api.annotations", "api.log", "api.version", "api.scm.event", "hook", "api", "api.varn"}},
      {"the package itself not linked",
       {"api.annotations", "api.log", "api.version", "api", "api.varn"},
       {"api.annotations", "api.log", "api.version", "hook", "api", "api.varn"}},
      {"only later packages after it", {"api.log", "api.varn"}, {"api.log", "hook", "api.varn"}},
      {"a package the order does not list counts as later",
       {"api.version", "zz.unlisted"},
       {"api.version", "hook", "zz.unlisted"}},
      {"no later package: at the end",
       {"google.protobuf", "api.log", "api.version"},
       {"google.protobuf", "api.log", "api.version", "hook"}},
      {"nothing started", {}, {"hook"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    // The hook writes to the same log as the loop, so its position among the packages is the
    // result.
    const StartupHook hooks[] = {{"api.scm.event", [&] { seen.push_back("hook"); }}};
    HookRunner runner(hooks);
    for (const auto& p : c.packages) {
      // Called before the package is logged, so a hook that this package sets off appears ahead of
      // it. In the first case api.scm.event itself passes without effect and "api" brings out the
      // hook.
      runner.BeforePackage(p);
      seen.push_back(p);
    }
    // Runs what is still waiting, which the last two cases depend on. In the others the hook has
    // already run, and a second run would show as an extra entry.
    runner.Finish();
    EXPECT_EQ(seen, c.want) << c.what;
  }
}

TEST(HookRunner, EachHookOnceInTheirOwnOrder) {
  std::vector<std::string> seen;
  // Listed out of package order on purpose: "after log" is second here but runs first, so the
  // package order decides and not the position in this array.
  const StartupHook hooks[] = {{"api.version", [&] { seen.push_back("after version"); }},
                               {"api.log", [&] { seen.push_back("after log"); }},
                               {"api", [&] { seen.push_back("after api"); }}};
  HookRunner runner(hooks);
  // Each package releases the hook of the one before: "api.version" runs "after log", "api" runs
  // "after version" and "api.varn" runs "after api". Nothing is left for the end.
  for (const char* p : {"api.log", "api.version", "api", "api.varn"}) {
    runner.BeforePackage(p);
    seen.push_back(p);
  }
  runner.Finish();
  EXPECT_EQ(seen, (std::vector<std::string>{"api.log", "after log", "api.version", "after version",
                                            "api", "after api", "api.varn"}));
}

// The real start-up with a hook at the logging library's place: 0 when the
// hook ran once the packages up to api.scm.event had started, in their
// order, and before api.
int StartUpWithAHookAfterScmEvent() {
  std::vector<std::string> started;
  std::set<std::string> registered;
  int runs = 0;
  // Takes its picture in the middle of start-up, when the tables and the registry hold only what
  // has been started so far.
  const StartupHook hooks[] = {{"api.scm.event", [&] {
                                  ++runs;
                                  for (const auto& p : Tables().Packages()) {
                                    started.push_back(p.package);
                                  }
                                  for (const auto& path : RegisteredFiles()) {
                                    // A set, because several files may belong to one package.
                                    registered.insert(RegisteredFile(path)->package());
                                  }
                                }}};
  Startup(hooks);
  const std::vector<std::string> before = {"api.annotations.enumannos",
                                           "api.auth.permission",
                                           "api.annotations",
                                           "api.scm.commit",
                                           "api.log",
                                           "api.version",
                                           "api.scm.event"};
  // The loaded packages must match exactly, order included, while for the registered files only
  // two memberships count: the hook's place is in, the next package is not yet.
  const bool placed = runs == 1 && started == before && registered.contains("api.scm.event") &&
                      !registered.contains("api");
  // Finding "api" afterwards shows that start-up went on past the hook.
  return placed && Tables().Package("api") != nullptr ? 0 : 1;
}

// In a process of its own, so that nothing is registered before.
TEST(StartupHooks, RunBetweenTheRealPackages) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code carries the result out of the child process, and the empty pattern accepts any
  // output.
  EXPECT_EXIT(std::exit(StartUpWithAHookAfterScmEvent()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace schema::startup
