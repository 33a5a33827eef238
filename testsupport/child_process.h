// A program running in the background while a test talks to it: its output
// collected as it comes, signals sent to it, its exit awaited under a
// generous limit. The child is killed when the test process ends (or when
// the object goes away while it still runs), so a failed test leaves no
// runner behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testsupport/process.h"

namespace testsupport {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with `options`; the stdin text is written and
  // then standard input is closed. Start it from the test's own thread: the
  // child is tied to the thread that started it.
  explicit ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal) const;

  // What it printed so far.
  std::string Out() const;
  std::string Err() const;

  // Waits until standard output holds `text`; false when the time passed
  // or the child ended without printing it.
  bool WaitForOut(std::string_view text,
                  std::chrono::nanoseconds timeout = std::chrono::seconds(60)) const;

  // Waits for the exit; nothing when the time passed (the child still runs).
  std::optional<ProcessResult> Wait(std::chrono::nanoseconds timeout = std::chrono::seconds(60));
  bool Exited() const;

 private:
  void Collect(int out_fd, int err_fd, int in_fd, std::string stdin_text);

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool done_ = false;
  int exit_status_ = -1;
  std::thread collector_;
};

}  // namespace testsupport
