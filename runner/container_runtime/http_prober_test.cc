/*
 * Runs HttpProber against real Unix sockets in a temporary directory: a server that answers 200,
 * one that answers 500, a path nobody listens on, and a listener that stays silent. The silent
 * case uses a fake clock, so the time limit is tested without waiting for it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "runner/container_runtime/detect.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace runner::container_runtime {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// A Unix socket that accepts connections into its backlog and never answers.
class SilentListener {
 public:
  // The listening socket is ready once the constructor returns. EXPECT is used because the ASSERT
  // macros return from the function, which a constructor does not allow.
  explicit SilentListener(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct then supplies the
    // terminating null.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With a backlog the kernel completes connects without an accept call, so the client gets as
    // far as waiting for a response.
    EXPECT_EQ(listen(fd_, 8), 0);
  }
  ~SilentListener() { close(fd_); }

 private:
  int fd_ = -1;
};

TEST(HttpProber, PingsTheEngineOverTheSocket) {
  testsupport::TempDir dir;
  const std::string sock = dir.str() + "/engine.sock";
  // Without TCP, the request can reach this server only through the socket file.
  testsupport::HttpServer engine({.tcp = false, .unix_socket = sock});
  engine.Reply("GET", "/_ping", {.status = 200, .body = "OK"});

  HttpProber prober;
  auto probed = prober.Probe(core::Context::Background(), sock);
  ASSERT_TRUE(probed) << probed.error().Message();
  auto requests = engine.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/_ping");
  EXPECT_TRUE(requests[0].via_unix_socket);
}

TEST(HttpProber, AnEngineAnsweringOtherThan200DoesNotWork) {
  testsupport::TempDir dir;
  const std::string sock = dir.str() + "/engine.sock";
  testsupport::HttpServer engine({.tcp = false, .unix_socket = sock});
  engine.Reply("GET", "/_ping", {.status = 500, .body = "daemon is starting"});

  HttpProber prober;
  auto probed = prober.Probe(core::Context::Background(), sock);
  // A reply that arrives is still a failure when its status is not 200.
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().Message(), "container runtime at " + sock + " returned status 500");

  // A given socket's failure is named with the probe's error inside.
  auto detected = DetectContainerRuntime(core::Context::Background(), prober, sock);
  ASSERT_FALSE(detected);
  EXPECT_EQ(detected.error().Message(), "container socket \"" + sock +
                                            "\" is not functional: container runtime at " + sock +
                                            " returned status 500");
}

TEST(HttpProber, NothingListening) {
  testsupport::TempDir dir;
  const std::string sock = dir.str() + "/absent.sock";
  HttpProber prober;
  auto probed = prober.Probe(core::Context::Background(), sock);
  ASSERT_FALSE(probed);
  EXPECT_THAT(probed.error().Message(),
              StartsWith("failed to ping container runtime at " + sock + ": "));
}

TEST(HttpProber, ASilentListenerFailsWithinItsLimit) {
  testsupport::TempDir dir;
  const std::string sock = dir.str() + "/silent.sock";
  SilentListener silent(sock);
  HttpProber prober;
  // The caller's context has no deadline: only the probe's own limit of 3 s,
  // on the context's clock, can end it.
  testsupport::FakeClock clock;
  // Probe blocks until the clock moves, so it runs on another thread while this one drives the
  // clock.
  auto probe = std::async(std::launch::async,
                          [&] { return prober.Probe(core::Context::Background(clock), sock); });
  // The timer must be scheduled before the clock advances; advancing first would put the deadline
  // 3 s after the new time, and nothing would reach it.
  ASSERT_TRUE(clock.WaitForScheduled(1));
  clock.Advance(std::chrono::seconds(3));
  ASSERT_EQ(probe.wait_for(testsupport::kEventuallyTimeout), std::future_status::ready)
      << "the probe outlived its limit";
  auto probed = probe.get();
  ASSERT_FALSE(probed);
  EXPECT_THAT(probed.error().Message(),
              StartsWith("failed to ping container runtime at " + sock + ": "));
  // The wrapped error must still be recognisable as a deadline, not just carry its text.
  EXPECT_TRUE(probed.error().Is(core::DeadlineExceeded())) << probed.error().Message();
}

}  // namespace
}  // namespace runner::container_runtime
