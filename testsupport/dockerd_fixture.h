// A private Docker Engine for the real-engine tests.
//
// It starts a containerd and a dockerd of its own, with every socket, data
// root, exec root, pidfile and log under one temporary directory, and
// imports a root file system made of the host's static busybox as the image
// "busybox:1.38.0" (no registry is reachable in CI). The daemon gets no
// iptables, no IP forwarding, no default bridge and the vfs storage driver,
// so it changes nothing on the host; it never uses /var/run/docker.sock or a
// system containerd. At the end it force-removes what the tests left, stops
// both daemons by their process ids and deletes the directory.
//
// A test can make the engine misbehave as a machine's does: freeze dockerd
// (it accepts connections and answers nothing until thawed), or end it and
// start it again on the same socket and data (what it had made is there
// again), with containerd running on throughout.
//
// Where a daemon cannot start (not root, not installed, refused by the
// machine) the fixture is not Available() and SkipReason() says why; tests
// then skip:
//
//   testsupport::Dockerd& dockerd = testsupport::SharedDockerd();
//   if (!dockerd.Available()) GTEST_SKIP() << dockerd.SkipReason();
//   auto client = runner::docker::EngineClient::Create(dockerd.Host(), transport);
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "runner/httpclient/curl_transport.h"

namespace testsupport {

class Dockerd {
 public:
  static constexpr const char* kBusyboxImage = "busybox:1.38.0";

  // Starts the daemons and imports the image; takes a second or less.
  Dockerd();
  // Stops the daemons (by pid) and removes the directory.
  ~Dockerd();
  Dockerd(const Dockerd&) = delete;
  Dockerd& operator=(const Dockerd&) = delete;

  bool Available() const { return reason_.empty(); }
  const std::string& SkipReason() const { return reason_; }

  // "unix://<socket>"
  std::string Host() const { return "unix://" + socket_; }
  const std::string& Socket() const { return socket_; }
  // The daemon's log so far, for a failing test's message.
  std::string Log() const;

  // Stops dockerd's process (SIGSTOP) and lets it go on (SIGCONT).
  void Freeze();
  void Thaw();

  enum class Ending {
    // SIGTERM, as a service manager stops it: it stops its running
    // containers (within its 2 s shutdown time-out) and removes its socket.
    kStop,
    // SIGKILL: its containers run on under containerd and its socket stays,
    // refusing connections.
    kKill,
  };
  // Ends dockerd and waits until it has gone.
  void EndDockerd(Ending how);
  // Starts dockerd again on the same socket, data root and containerd;
  // false (and SkipReason says why) when it does not answer in time.
  bool StartDockerd();
  // EndDockerd, then StartDockerd.
  bool Restart(Ending how = Ending::kStop);

 private:
  void Start();
  bool StartDaemons();
  bool ImportBusybox(const std::string& busybox);
  bool ProbeContainer();
  // Waits until `ready` holds while the daemon `name` runs; false (and the
  // fixture stopped) when it did not start, exits or takes too long.
  bool WaitReady(pid_t& pid, const std::string& name, const std::function<bool()>& ready);
  // Records why the daemon is not available and stops what was started.
  bool Fail(std::string reason);
  void Stop();

  std::string dir_;
  std::string socket_;
  std::string containerd_socket_;
  pid_t containerd_pid_ = -1;
  pid_t dockerd_pid_ = -1;
  std::string reason_;
  runner::httpclient::CurlTransport transport_;
};

// The daemon of this test process: started on first use, stopped at exit.
Dockerd& SharedDockerd();

}  // namespace testsupport
