/*
 * Finds the cgroup2 directory of the running process, creates cgroups, and ends and removes them
 * with everything they hold. A Cgroup keeps an open directory descriptor together with its path:
 * control files are opened relative to the descriptor, while the path serves for messages and for
 * removal. The usual order is to create, let processes in, call KillAll and then Remove, since the
 * kernel refuses to remove a cgroup that still has processes. Creation undoes its own mkdir when a
 * later step fails, so a refused cgroup is not meant to stay behind.
 */
#include "runner/spawn/cgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/text.h"
#include "runner/spawn/wake.h"

namespace runner::spawn {

namespace {

using core::OsError;

// The blank-separated fields of a line, a run of blanks one separator.
std::vector<std::string_view> Fields(std::string_view line) {
  // Splitting at every blank leaves an empty field for each extra one; dropping those makes a run
  // count once.
  std::vector<std::string_view> fields = core::SplitView(line, ' ');
  std::erase(fields, std::string_view());
  return fields;
}

// The lines of a text, none in an empty one; a line break at its end ends
// the last line instead of starting another.
std::vector<std::string_view> Lines(std::string_view text) {
  // back() relies on SplitView giving at least one piece, even for an empty text.
  std::vector<std::string_view> lines = core::SplitView(text, '\n');
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

core::Result<std::string> ReadAt(int dir_fd, const std::string& dir, const char* name) {
  const std::string shown = dir + "/" + name;
  core::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return core::Fail(OsError("open", shown, errno));
  return core::ReadAll(fd.get(), shown);
}

}  // namespace

// Joins two views of the same cgroup: its path within the hierarchy and where that hierarchy is
// mounted. With a mount of root "/a" at /sys/fs/cgroup, a process in "/a/b" is found at
// /sys/fs/cgroup/b.
core::Result<std::string> CgroupDirectoryFrom(std::string_view mountinfo,
                                              std::string_view proc_cgroup) {
  std::string own;
  bool found = false;
  for (std::string_view line : Lines(proc_cgroup)) {
    // The cgroup2 line is "0::<path>".
    if (line.starts_with("0::")) {
      own = std::string(line.substr(3));
      found = true;
    }
  }
  if (!found || own.empty() || own[0] != '/') {
    return core::Fail("the process is in no cgroup2 cgroup");
  }
  bool mounted = false;
  for (std::string_view line : Lines(mountinfo)) {
    const std::vector<std::string_view> fields = Fields(line);
    // id parent dev root mount-point options [optional...] - type source super-options
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // The optional fields vary in number, so the type is found by the "-" before it. A line too
    // short to have one is skipped here too, which keeps the reads of fields 3 and 4 in range.
    if (dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") continue;
    mounted = true;
    // Mountinfo writes blanks in paths as octal escapes, so paths are unescaped only after the
    // line has been split.
    const std::string root = core::UnescapeMountInfoPath(fields[3]);
    std::string point = core::UnescapeMountInfoPath(fields[4]);
    // A process in the root cgroup gets the mount point itself, without a trailing slash.
    if (root == "/") return own == "/" ? point : point + own;
    if (own == root) return point;
    // The added slash keeps root "/a" from matching a cgroup such as "/ab". If this mount does not
    // cover the cgroup, the loop goes on to the next one.
    if (own.starts_with(root + "/")) return point + own.substr(root.size());
  }
  if (!mounted) return core::Fail("no cgroup2 hierarchy is mounted");
  return core::Fail("its cgroup " + own + " is outside the cgroup2 mount");
}

core::Result<std::string> OwnCgroupDirectory() {
  auto mountinfo = core::ReadFile("/proc/self/mountinfo");
  if (!mountinfo) return core::Fail(mountinfo.error());
  auto cgroup = core::ReadFile("/proc/self/cgroup");
  if (!cgroup) return core::Fail(cgroup.error());
  return CgroupDirectoryFrom(*mountinfo, *cgroup);
}

// Writing "1" makes the kernel kill every process in the cgroup and its descendants, including
// ones forked meanwhile, which signalling a list of pids could miss.
core::Status KillCgroup(int dir_fd) {
  core::UniqueFd kill(::openat(dir_fd, "cgroup.kill", O_WRONLY | O_CLOEXEC));
  if (!kill.ok()) return core::Fail(OsError("open", "cgroup.kill", errno));
  return core::WriteAll(kill.get(), "cgroup.kill", "1");
}

// mkdir fails if the name exists, so a cgroup made here is never one that was there before.
core::Result<Cgroup> Cgroup::Make(const std::string& parent, const std::string& name) {
  const std::string path = parent + "/" + name;
  if (auto s = core::CheckPathText(path); !s) return core::Fail(s.error());
  if (::mkdir(path.c_str(), 0755) != 0) return core::Fail(OsError("mkdir", path, errno));
  auto made = Open(path);
  if (!made) {
    ::rmdir(path.c_str());
    return core::Fail(made.error());
  }
  if (::faccessat(made->fd(), "cgroup.kill", W_OK, 0) != 0) {
    // Remove() makes system calls that may overwrite errno, so it is saved first.
    const int err = errno;
    (void)made->Remove();  // the refusal below says why it is not used
    return core::Fail(core::Wrap(OsError("access", path + "/cgroup.kill", err),
                                 "the kernel cannot end a cgroup's processes at once"));
  }
  return made;
}

core::Result<Cgroup> Cgroup::MakeAt(int parent_fd, const std::string& parent,
                                    const std::string& name, KillCheck check) {
  const std::string path = parent + "/" + name;
  if (auto s = core::CheckPathText(path); !s) return core::Fail(s.error());
  // Keeps the new directory directly under `parent_fd`: a slash, "." or ".." would lead mkdirat
  // elsewhere.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return core::Fail("mkdir " + path + ": not a name in the directory");
  }
  if (::mkdirat(parent_fd, name.c_str(), 0755) != 0) {
    return core::Fail(OsError("mkdir", path, errno));
  }
  core::UniqueFd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    const int err = errno;
    ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
    return core::Fail(OsError("open", path, err));
  }
  Cgroup made(std::move(dir), path);
  if (check == KillCheck::kCheck && ::faccessat(made.fd(), "cgroup.kill", W_OK, 0) != 0) {
    const int err = errno;
    (void)made.Remove();  // the refusal below says why it is not used
    return core::Fail(core::Wrap(OsError("access", path + "/cgroup.kill", err),
                                 "the kernel cannot end a cgroup's processes at once"));
  }
  return made;
}

core::Result<Cgroup> Cgroup::Open(const std::string& path) {
  if (auto s = core::CheckPathText(path); !s) return core::Fail(s.error());
  core::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return core::Fail(OsError("open", path, errno));
  return Cgroup(std::move(dir), path);
}

core::Result<std::vector<pid_t>> Cgroup::Processes() const {
  auto text = ReadAt(dir_.get(), path_, "cgroup.procs");
  if (!text) return core::Fail(text.error());
  std::vector<pid_t> pids;
  for (std::string_view line : Lines(*text)) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    // The whole line must be a positive number. The kernel prints 0 for a process outside the
    // reader's PID namespace, and that is no pid to act on.
    if (ec == std::errc() && end == line.data() + line.size() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

// Returns how many processes were listed just before the kill, not how many died: later forks and
// processes in child cgroups are not counted. The wait ends when the cgroup is empty or `ctx` is
// done.
core::Result<size_t> Cgroup::KillAll(const core::Context& ctx) const {
  auto held = Processes();
  if (!held) return core::Fail(held.error());
  if (auto s = KillCgroup(dir_.get()); !s) {
    return core::Fail(core::Wrap(s.error(), "failed to end the processes of " + path_));
  }
  const std::string events_path = path_ + "/cgroup.events";
  core::UniqueFd events(::openat(dir_.get(), "cgroup.events", O_RDONLY | O_CLOEXEC));
  if (!events.ok()) return core::Fail(OsError("open", events_path, errno));
  auto wake = Wake::Make();
  if (!wake) return core::Fail(wake.error());
  wake->OnDone(ctx);
  char buf[256];
  for (;;) {
    // Each read takes in the current state; poll then waits for a change.
    const ssize_t n = ::pread(events.get(), buf, sizeof buf, 0);
    if (n < 0) return core::Fail(OsError("read", events_path, errno));
    const std::string_view text(buf, static_cast<size_t>(n));
    for (std::string_view line : Lines(text)) {
      // The state is read before the first poll, so a cgroup that is already empty succeeds even
      // if `ctx` is done.
      if (line == "populated 0") return held->size();
    }
    // The kernel signals a change of cgroup.events as POLLPRI, counted from the last read, so a
    // change between the read and the poll still wakes it. An interrupted poll leaves both revents
    // at 0, and the loop simply reads again.
    pollfd fds[2] = {{events.get(), POLLPRI, 0}, {wake->fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return core::Fail(OsError("poll", events_path, errno));
    }
    if (fds[1].revents != 0) {
      return core::Fail(
          core::Wrap(ctx.Err().value_or(core::Canceled()), path_ + " still holds processes"));
    }
  }
}

core::Status Cgroup::Remove() {
  // A directory that is already gone counts as removed, so calling this twice does no harm.
  if (::rmdir(path_.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(OsError("rmdir", path_, errno));
  }
  return core::Ok();
}

}  // namespace runner::spawn
