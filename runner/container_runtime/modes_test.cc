/*
 * Drives mode resolution with a fake prober, so no engine is needed and the exact order of probes
 * can be checked. The table covers defaults, rejected names, given sockets and the fallback order;
 * the smaller tests cover the error chain, the default socket list and the registration names. The
 * default search reads XDG_RUNTIME_DIR from the process environment, so the table sets or clears
 * it before each case.
 */
#include "runner/container_runtime/modes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace runner::container_runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Answers on the sockets it is told about and records every probe.
class FakeProber : public Prober {
 public:
  explicit FakeProber(std::vector<std::string> answering) : answering_(std::move(answering)) {}
  core::Status Probe(const core::Context&, const std::string& path) override {
    // Recorded before the answer is decided, so failed probes show up in the list too.
    probed.push_back(path);
    for (const auto& a : answering_) {
      if (a == path) return core::Ok();
    }
    // Carries the path, which lets the table expect the full nested message for a given socket.
    return core::Fail("dial unix " + path + ": connect: no such file or directory");
  }
  std::vector<std::string> probed;

 private:
  std::vector<std::string> answering_;
};

constexpr const char* kDocker = "/var/run/docker.sock";
constexpr const char* kPodman = "/run/podman/podman.sock";
constexpr const char* kXdg = "/run/user/1000";
// What kXdg becomes once "podman/podman.sock" is joined to it.
constexpr const char* kXdgPodman = "/run/user/1000/podman/podman.sock";

// One row of the table: the inputs, the sockets that answer, and the expected outcome. When an
// error is expected, modes and found_socket are not compared.
struct ResolveCase {
  std::string name;
  std::vector<std::string> requested;
  std::string socket_path;
  std::string xdg;  // XDG_RUNTIME_DIR, unset when empty
  std::vector<std::string> answering;
  // expectations
  std::string error;  // empty: success
  std::vector<std::string> modes;
  std::string found_socket;  // empty: no container runtime
  // Every path probed, in order and with repeats; empty means no socket may be touched.
  std::vector<std::string> probed;
};

TEST(ResolveExecutionModes, Table) {
  const std::string probe_err = "dial unix /tmp/custom.sock: connect: no such file or directory";
  // Two rows differ only in when they fail: {"docker", "lxc"} stops at the name check with no
  // probe, while {"docker", "kubernetes"} passes that check, probes for "docker" and then fails on
  // the second mode.
  const std::vector<ResolveCase> cases = {
      {"default is docker on the Docker socket",
       {},
       "",
       "",
       {kDocker},
       "",
       {"docker"},
       kDocker,
       {kDocker}},
      {"native probes nothing", {"native"}, "", "", {kDocker}, "", {"native"}, "", {}},
      {"names are case-sensitive",
       {"Docker"},
       "",
       "",
       {kDocker},
       "unknown execution mode \"Docker\" (valid: native, docker)",
       {},
       "",
       {}},
      {"an unknown name anywhere fails before probing",
       {"docker", "lxc"},
       "",
       "",
       {kDocker},
       "unknown execution mode \"lxc\" (valid: native, docker)",
       {},
       "",
       {}},
      {"kubernetes is valid but unsupported",
       {"kubernetes"},
       "",
       "",
       {kDocker},
       "execution mode \"kubernetes\" is not yet supported",
       {},
       "",
       {}},
      {"docker then kubernetes probes first",
       {"docker", "kubernetes"},
       "",
       "",
       {kDocker},
       "execution mode \"kubernetes\" is not yet supported",
       {},
       "",
       {kDocker}},
      {"a given socket that fails is not replaced by the default",
       {"docker"},
       "/tmp/custom.sock",
       "",
       {kDocker},
       "execution mode \"docker\" requested but container runtime validation failed: "
       "container socket \"/tmp/custom.sock\" is not functional: " +
           probe_err,
       {},
       "",
       {"/tmp/custom.sock"}},
      {"a given socket that answers",
       {"docker"},
       "/tmp/custom.sock",
       "",
       {"/tmp/custom.sock"},
       "",
       {"docker"},
       "/tmp/custom.sock",
       {"/tmp/custom.sock"}},
      {"only rootless podman answers",
       {"docker"},
       "",
       kXdg,
       {kXdgPodman},
       "",
       {"docker"},
       kXdgPodman,
       {kDocker, kXdgPodman}},
      {"system podman is the last candidate",
       {"docker"},
       "",
       kXdg,
       {kPodman},
       "",
       {"docker"},
       kPodman,
       {kDocker, kXdgPodman, kPodman}},
      {"nothing answers",
       {"docker"},
       "",
       "",
       {},
       "execution mode \"docker\" requested but no container runtime found",
       {},
       "",
       {kDocker, kPodman}},
      {"duplicates kept and probed again",
       {"native", "docker", "docker"},
       "",
       "",
       {kDocker},
       "",
       {"native", "docker", "docker"},
       kDocker,
       {kDocker, kDocker}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared explicitly, since a value from the test machine or the previous case would add a
    // rootless Podman candidate to the search.
    if (c.xdg.empty()) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", c.xdg.c_str(), 1);
    }
    // A fresh prober for each case keeps the recorded probes from running together.
    FakeProber prober(c.answering);
    auto result =
        ResolveExecutionModes(core::Context::Background(), c.requested, prober, c.socket_path);
    // Placed ahead of the error branch so that failing cases have their probes checked as well.
    // ElementsAreArray compares order and length, so an extra or swapped probe fails.
    EXPECT_THAT(prober.probed, ElementsAreArray(c.probed));
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_THAT(result->modes, ElementsAreArray(c.modes));
    // "native" alone succeeds without an engine, so an empty found_socket requires the optional to
    // be unset.
    if (c.found_socket.empty()) {
      EXPECT_FALSE(result->container_runtime.has_value());
    } else {
      ASSERT_TRUE(result->container_runtime.has_value());
      EXPECT_EQ(result->container_runtime->socket_path, c.found_socket);
    }
  }
  // Leaves no runtime directory behind for tests that run later in the same process.
  unsetenv("XDG_RUNTIME_DIR");
}

// The probe's error is wrapped twice on its way out, by DetectContainerRuntime and then by
// ResolveExecutionModes; Is must still find it through both layers.
TEST(ResolveExecutionModes, ProbeErrorStaysTheCause) {
  const core::Error cause = core::Error::New("container runtime at /s returned status 500");
  struct Failing : Prober {
    explicit Failing(core::Error e) : cause(std::move(e)) {}
    core::Status Probe(const core::Context&, const std::string&) override {
      return core::Fail(cause);
    }
    core::Error cause;
  } prober(cause);
  // A socket path is passed because the default search drops probe errors; only the given-socket
  // branch hands them on.
  auto result = ResolveExecutionModes(core::Context::Background(), {"docker"}, prober, "/s");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(cause));
}

// The rootless socket sits between the other two, so Docker's is tried first and the system-wide
// Podman last.
TEST(DefaultSocketPaths, RootlessPodmanOnlyWithRuntimeDir) {
  EXPECT_THAT(DefaultSocketPaths(""), ElementsAre(kDocker, kPodman));
  EXPECT_THAT(DefaultSocketPaths(kXdg), ElementsAre(kDocker, kXdgPodman, kPodman));
}

// In the first row "kubernetes" maps to a "container" that is already present and the second
// "native" repeats, so four names shrink to two.
TEST(TranslateModesForRegistration, MapsContainerModesAndKeepsFirstPlace) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const std::vector<Case> cases = {
      {{"docker", "native", "kubernetes", "native"}, {"container", "native"}},
      {{"native", "docker"}, {"native", "container"}},
      {{"docker"}, {"container"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(TranslateModesForRegistration(c.in), ElementsAreArray(c.out));
  }
}

}  // namespace
}  // namespace runner::container_runtime
