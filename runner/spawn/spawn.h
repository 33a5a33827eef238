// Starting a child process and reading its output: an argument vector
// (never a shell line) with exactly the environment it is given, its
// standard streams where the caller says, and nothing else of the runner's.
// The child starts with every signal at its default disposition and none
// blocked (the runner ignores SIGPIPE and blocks signals for its watcher; a
// child must not inherit either), with no descriptor of the runner's open
// beyond its three standard streams, and, when asked, leading a process
// group of its own or inside a cgroup (cgroup.h) from its first instruction.
//
// The started process is watched through a `Process`: the parent's ends of
// its pipes, a wait that leaves it unreaped, so that its process id (and
// the id of the group it leads) cannot be given to another process while a
// kill may still be sent, then the reap. `Communicate` is the one loop that
// copies a child's output to the caller while it runs, bound to a context:
// a descendant that keeps the output open after the child was killed holds
// it up for a short, bounded time only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/osfile.h"

namespace runner::spawn {

// Where a standard output stream of the child goes.
class Output {
 public:
  // The null device.
  static Output Null() { return Output(Kind::kNull, -1); }
  // A new pipe, whose read end the Process holds.
  static Output Pipe() { return Output(Kind::kPipe, -1); }
  // A descriptor of the caller's, which it keeps; the child gets a copy.
  static Output To(int fd) { return Output(Kind::kFd, fd); }

 private:
  friend class Spawner;
  enum class Kind { kNull, kPipe, kFd };
  Output(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

// A variable of a child's environment: its name and its value.
using EnvVar = std::pair<std::string_view, std::string_view>;

struct Options {
  // The program and its arguments, passed on unchanged. A program name
  // without a slash is looked up in the runner's own PATH (LookPath); one
  // with a slash is used as it is, a relative one from `work_dir`.
  std::vector<std::string> argv;
  // The complete environment, "KEY=value" each, in this order, then the
  // variables of `vars`; nothing of the runner's own is added
  // (CurrentEnvironment is the runner's).
  std::vector<std::string> env;
  // Names and values that the caller holds for the call, made into
  // "name=value" strings only here, all in one block.
  std::span<const EnvVar> vars{};
  // Working directory; empty keeps the runner's own.
  std::string work_dir{};
  // Standard input: these bytes, then its end; none: the null device. The
  // bytes are in a pipe before the child starts, so they must fit one (the
  // system's pipe-max-size, 1 MiB unless set otherwise).
  std::optional<std::string> stdin_bytes{};
  Output stdout_to = Output::Null();
  Output stderr_to = Output::Null();
  // The child leads a new process group (its id is the child's pid), so
  // that Kill reaches what it starts in turn.
  bool own_group = false;
  // The child starts inside this cgroup (a descriptor of its directory),
  // and with it everything it starts, whatever it does; -1: the runner's
  // own. Kill reaches the child's process group only: the cgroup's owner
  // ends the rest (KillCgroup).
  int cgroup = -1;
  // The set-up call of this name fails with EINVAL instead of running.
  std::string_view fail_call_for_test{};
};

// How a process ended.
struct Ended {
  // The exit status 0 to 255, or -1 when a signal ended the process.
  int exit_code = -1;
  // The signal that ended it; 0 when it exited.
  int signal = 0;
};

// Receives one piped output stream of a child, in the chunks the pipe
// delivers. An error stops that stream's copy: its pipe is closed, and a
// child that writes on gets EPIPE.
using Sink = std::function<core::Status(std::string_view chunk)>;

// How long, once the context has ended and the child was killed, what its
// pipes still deliver is copied before they are closed.
inline constexpr std::chrono::seconds kDrainAfterKill{2};

struct CopyOptions {
  // For the streams started with Output::Pipe() (and still held); a stream
  // without one is read and dropped.
  Sink stdout_sink{};
  Sink stderr_sink{};
  // On the context's clock.
  std::chrono::nanoseconds drain = kDrainAfterKill;
  // A cgroup (a descriptor of its directory) whose processes are all
  // killed with the child when the context ends (KillCgroup: one that
  // nothing more is to start in then); -1: none.
  int cgroup = -1;
};

struct Communicated {
  // Why the copy of a stream stopped before its end: its read or its sink
  // failed. None when it reached its end.
  std::optional<core::Error> stdout_error;
  std::optional<core::Error> stderr_error;
  // Set when the context ended before the output did, so that the child
  // was killed with output still to come: "killed before its output ended:
  // <context error>", with ", still open <drain> later" before the colon
  // when something (a descendant that left the child's group) still held a
  // pipe when the drain ended.
  std::optional<core::Error> cut_short;
  // How the child ended: "wait: <reason>" when it could not be waited for.
  core::Result<Ended> ended;
};

// A started child. Until Reap, its process id stays its own: a child that
// has ended stays a zombie. Dropped unreaped, it is killed and reaped.
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // The read ends of the streams started with Output::Pipe(); empty for
  // the others. The caller may take them over.
  core::UniqueFd& stdout_pipe() { return stdout_; }
  core::UniqueFd& stderr_pipe() { return stderr_; }

  // SIGKILL to the process group the child leads (own_group), else to the
  // child alone. Safe from any thread until Reap has begun.
  void Kill() const;
  // Blocks until the child has ended, without reaping it, so that Kill
  // stays safe meanwhile: "wait: <reason>".
  core::Status WaitEnded() const;
  // Waits for the child and reaps it (once): "wait: <reason>".
  core::Result<Ended> Reap();

  // Copies the child's pipes into their sinks, on this thread, as output
  // arrives, until both pipes have ended; then waits for the child and
  // reaps it. A stream whose copy fails ends the child (Kill) once the
  // other has ended. When `ctx` ends first the child is killed (with
  // `options.cgroup`), what the pipes still deliver is copied for
  // `options.drain`, and then they are closed whatever still holds them:
  // the call returns within that time, whatever the child's descendants do.
  // When `ctx` ends while the child runs on with its pipes closed, it is
  // killed the same way and waited for.
  Communicated Communicate(const core::Context& ctx, const CopyOptions& options);

 private:
  friend class Spawner;
  Process(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}

  pid_t pid_;
  bool own_group_;
  bool reaped_ = false;
  core::UniqueFd stdout_;
  core::UniqueFd stderr_;
};

// Starts `options.argv`. Errors read "failed to start command: <cause>":
// an empty argument vector, a program that is not found, a context that
// has ended ("context canceled"), a pipe, a set-up call ("<call>: <reason>")
// or the start itself ("exec "<program>": <reason>"). A child bound for a
// cgroup is started with clone3 (CLONE_INTO_CGROUP), any other with
// posix_spawn.
core::Result<Process> Start(const core::Context& ctx, const Options& options);

// Finds a program name without a slash in the runner's own search path, as
// an absolute path; a name with a slash comes back unchanged.
core::Result<std::string> LookPath(std::string_view name);

// The runner's own environment, for a child that is to have it.
std::vector<std::string> CurrentEnvironment();

}  // namespace runner::spawn
