#include "core/osfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/path.h"
#include "core/text.h"

namespace core {

namespace {

// Which file an entry is and on which mount, as the removal compares them.
struct Node {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t mount = 0;  // the mount's id; 0 where the system does not say
  mode_t mode = 0;
  uid_t uid = 0;

  bool SameFile(const Node& other) const { return dev == other.dev && ino == other.ino; }
  // A bind mount of a directory of the same file system has its device, so
  // the mount ids decide where the system has them.
  bool SameMount(const Node& other) const {
    if (mount != 0 && other.mount != 0) return mount == other.mount;
    return dev == other.dev;
  }
};

// The entry `name` of `dir_fd`, or `dir_fd` itself for "", looked at without
// following a link or setting off an automount; an errno when that fails.
int Look(int dir_fd, const char* name, Node* out) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  struct statx stx {};
  if (::statx(dir_fd, name, flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID,
              &stx) == 0) {
    out->dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    out->ino = stx.stx_ino;
    out->mount = (stx.stx_mask & STATX_MNT_ID) != 0 ? stx.stx_mnt_id : 0;
    out->mode = stx.stx_mode;
    out->uid = stx.stx_uid;
    return 0;
  }
  if (errno != ENOSYS) return errno;
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, flags) != 0) return errno;
  *out = Node{.dev = st.st_dev, .ino = st.st_ino, .mode = st.st_mode, .uid = st.st_uid};
  return 0;
}

// Adds the names in an open directory but "." and ".." to `names`, read
// through a descriptor of its own so that `dir_fd` stays as it is. On a
// failure, `op` names the call that failed and the errno is returned.
int ReadNames(int dir_fd, std::vector<std::string>& names, const char** op) {
  *op = "open";
  UniqueFd own(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!own.ok()) return errno;
  DIR* dir = ::fdopendir(own.get());
  if (dir == nullptr) return errno;
  (void)own.release();  // the directory stream owns it from here on
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view entry = e->d_name;
    if (entry != "." && entry != "..") names.emplace_back(entry);
    errno = 0;
  }
  const int read_errno = errno;
  ::closedir(dir);
  *op = "readdirent";
  return read_errno;
}

// Removes a tree depth-first without recursion: however deep the tree, it
// holds at most kOpenDirectories descriptors of its own (and one more
// while it reads a directory), finding a directory whose descriptor it let
// go again through "..", checked against the directory it had left. A
// link is removed, never followed; nothing on another mount than the
// tree's top is touched; a directory of the process's own user that lacks
// the owner's bits gets them first (a module cache left read-only,
// `chmod 000`). Goes on past a failure and keeps the first; whatever holds
// something that stays stays too. Paths are made only for errors.
class TreeRemover {
 public:
  TreeRemover(int dir_fd, std::string shown) : dir_fd_(dir_fd), shown_(std::move(shown)) {}

  Status Remove(const std::string& name) {
    if (int err = Look(dir_fd_, "", &dir_); err != 0) {
      return Fail(OsError("stat", DirName(shown_), err));
    }
    (void)Visit(dir_fd_, dir_, name);
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.names.empty()) {
        if (!Climb()) break;
        continue;
      }
      const std::string next = std::move(top.names.back());
      top.names.pop_back();
      const size_t at = frames_.size() - 1;
      const Node in = top.node;
      if (Visit(top.fd.get(), in, next) == Outcome::kKept) frames_[at].kept = true;
    }
    if (first_) return Fail(*first_);
    return Ok();
  }

 private:
  static constexpr size_t kOpenDirectories = 8;

  enum class Outcome { kGone, kEntered, kKept };

  struct Frame {
    std::string name{};  // in its parent
    UniqueFd fd{};       // let go of once kOpenDirectories frames below it are open
    Node node{};
    std::vector<std::string> names{};  // still to remove
    bool kept = false;                 // something in it stays
  };

  // The path of the directory of the first `count` frames.
  std::string FramePath(size_t count) const {
    std::string path = shown_;
    for (size_t i = 1; i < count; ++i) path += "/" + frames_[i].name;
    return path;
  }
  // The path of the entry `name` of the innermost frame (of the tree's
  // directory when there is none).
  std::string EntryPath(const std::string& name) const {
    return frames_.empty() ? shown_ : FramePath(frames_.size()) + "/" + name;
  }

  // Something stays; `error` says what and why. Only the first is made:
  // its path takes as long to make as the tree is deep.
  template <typename MakeError>
  Outcome Keep(const MakeError& error) {
    if (!first_) first_ = error();
    return Outcome::kKept;
  }

  Outcome Unlink(int dir_fd, const std::string& name, int flags) {
    if (::unlinkat(dir_fd, name.c_str(), flags) != 0 && errno != ENOENT) {
      const int err = errno;
      return Keep([&] { return OsError("unlinkat", EntryPath(name), err); });
    }
    return Outcome::kGone;
  }

  // Removes the entry `name` of `dir_fd` (the directory `dir`), or, for a
  // directory, enters it: its frame is then the innermost.
  Outcome Visit(int dir_fd, const Node& dir, const std::string& name) {
    Node node;
    if (int err = Look(dir_fd, name.c_str(), &node); err != 0) {
      if (err == ENOENT) return Outcome::kGone;
      return Keep([&] { return OsError("lstat", EntryPath(name), err); });
    }
    if (!node.SameMount(dir)) {
      return Keep([&] {
        return Error::New("refusing to remove " + EntryPath(name) +
                          ": another file system is mounted there");
      });
    }
    if (!S_ISDIR(node.mode)) return Unlink(dir_fd, name, 0);
    if (node.uid == ::geteuid() && (node.mode & S_IRWXU) != S_IRWXU) {
      // The C library changes the mode through a descriptor of the entry
      // itself, never of what a link there names. Should it fail, the open
      // below says why.
      (void)::fchmodat(dir_fd, name.c_str(), (node.mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
    }
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
      const int err = errno;
      if (err == ENOENT) return Outcome::kGone;
      // Swapped for a link or a file since the look: that is removed instead.
      if (err == ELOOP || err == ENOTDIR) return Unlink(dir_fd, name, 0);
      return Keep([&] { return OsError("open", EntryPath(name), err); });
    }
    Node opened;
    if (Look(fd.get(), "", &opened) != 0 || !opened.SameFile(node) || !opened.SameMount(dir)) {
      return Keep([&] {
        return Error::New("refusing to remove " + EntryPath(name) +
                          ": it changed while it was being removed");
      });
    }
    Frame frame{.name = name, .fd = std::move(fd), .node = opened};
    // What could be read is removed all the same; the directory stays.
    const char* op = nullptr;
    if (int err = ReadNames(frame.fd.get(), frame.names, &op); err != 0) {
      (void)Keep([&] { return OsError(op, EntryPath(name), err); });
      frame.kept = true;
    }
    frames_.push_back(std::move(frame));
    if (frames_.size() - first_open_ > kOpenDirectories) frames_[first_open_++].fd = UniqueFd();
    return Outcome::kEntered;
  }

  // The innermost directory has been emptied of all it could: it goes, and
  // its parent is the innermost again. False when the parent cannot be found
  // again (the tree was moved while it was being removed).
  bool Climb() {
    const size_t at = frames_.size() - 1;
    int parent_fd = dir_fd_;
    if (at > 0) {
      Frame& parent = frames_[at - 1];
      if (!parent.fd.ok()) {
        UniqueFd up(::openat(frames_[at].fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Node found;
        if (!up.ok() || Look(up.get(), "", &found) != 0 || !found.SameFile(parent.node)) {
          (void)Keep([&] {
            return Error::New("refusing to remove " + FramePath(at) +
                              ": it was moved while it was being removed");
          });
          return false;
        }
        parent.fd = std::move(up);
        first_open_ = at - 1;
      }
      parent_fd = parent.fd.get();
    }
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    done.fd = UniqueFd();
    if (!done.kept) {
      if (Unlink(parent_fd, done.name, AT_REMOVEDIR) == Outcome::kGone) return true;
    }
    if (!frames_.empty()) frames_.back().kept = true;
    return true;
  }

  const int dir_fd_;
  Node dir_;
  // The path of the tree's top, for errors.
  const std::string shown_;
  std::vector<Frame> frames_;
  // The outermost frame whose descriptor is open; those inside it are too.
  size_t first_open_ = 0;
  std::optional<Error> first_;
};

Status RemoveEntryAt(int dir_fd, const std::string& name, const std::string& shown) {
  return TreeRemover(dir_fd, shown).Remove(name);
}

}  // namespace

Status CheckPathText(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return Ok();
  return Fail("invalid path " + Quote(path) + ": it holds a NUL byte");
}

Status OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself: the ones below it are open.
    // The process keeps it open until it ends, as it would have kept the
    // stream it was given.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) return Fail(OsError("open", "/dev/null", errno));
    if (opened != fd) {
      const int err = ::dup2(opened, fd) < 0 ? errno : 0;
      ::close(opened);
      if (err != 0) return Fail(OsError("dup2", "/dev/null", err));
    }
  }
  return Ok();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)Close();  // the destructor's case: nobody to tell
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  (void)Close();  // a destructor has nobody to report a failed close to
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

Status UniqueFd::Close(std::string_view path) {
  if (fd_ < 0) return Ok();
  // Linux frees the number even when close fails, so it is never tried
  // again: a second close could hit a descriptor another thread has just
  // been given. Interrupted, the close has happened all the same.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    return Fail(OsError("close", path, errno));
  }
  return Ok();
}

Result<Pipe> MakePipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags | O_CLOEXEC) != 0) return Fail(OsError("pipe", "", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string RandomSuffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without the random source an exclusive create still refuses a name
    // that someone else holds; callers try again with a counter of theirs.
    if (n < 0) break;
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

std::string ErrnoText(int err) {
  std::array<char, 256> buf{};
  return ::strerror_r(err, buf.data(), buf.size());  // the GNU form returns the text
}

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = ErrnoText(err);
  if (!reason.empty()) reason[0] = AsciiToLower(reason[0]);
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message.append(path);
  }
  message += ": " + reason;
  return Error::WithDetail(std::move(message), std::make_shared<OsErrorDetail>(err));
}

bool IsFileNotFound(const Error& e) {
  const auto* d = e.As<OsErrorDetail>();
  return d != nullptr && d->Errno() == ENOENT;
}

Status CreateDirectories(const std::string& path, mode_t mode) {
  if (auto valid = CheckPathText(path); !valid) return valid;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  // Create the parent first; trailing slashes do not make a parent.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (auto st_parent = CreateDirectories(path.substr(0, parent_end), mode); !st_parent) {
      return st_parent;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(OsError("mkdir", path, err));
  }
  return Ok();
}

Status CreateDirectoriesLeafFirst(const std::string& path, mode_t mode) {
  if (auto valid = CheckPathText(path); !valid) return valid;
  if (::mkdir(path.c_str(), mode) == 0) return Ok();
  return CreateDirectories(path, mode);
}

Status Rename(const std::string& from, const std::string& to) {
  if (auto valid = CheckPathText(from); !valid) return valid;
  if (auto valid = CheckPathText(to); !valid) return valid;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(OsError("rename", from + " " + to, errno));
  }
  return Ok();
}

namespace {

// `at` < 0: at the descriptor's position (write), else at that offset
// (pwrite).
Written WriteFullyFrom(int fd, off_t at, std::string_view data) {
  Written written;
  while (written.count < data.size()) {
    const char* from = data.data() + written.count;
    const size_t left = data.size() - written.count;
    ssize_t n = at < 0 ? ::write(fd, from, left)
                       : ::pwrite(fd, from, left, at + static_cast<off_t>(written.count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written.error = errno;
      break;
    }
    written.count += static_cast<size_t>(n);
  }
  return written;
}

}  // namespace

Written WriteFully(int fd, std::string_view data) { return WriteFullyFrom(fd, -1, data); }

Written WriteFullyAt(int fd, off_t offset, std::string_view data) {
  return WriteFullyFrom(fd, offset, data);
}

Status WriteAll(int fd, std::string_view path, std::string_view data) {
  if (Written w = WriteFully(fd, data); w.error != 0) return Fail(OsError("write", path, w.error));
  return Ok();
}

Status RecordAppender::Append(int fd, std::string_view path, std::string_view record) {
  std::string after_torn;
  if (torn_) {
    after_torn = "\n" + std::string(record);
    record = after_torn;
  }
  size_t written = 0;
  while (written < record.size()) {
    ssize_t n = ::write(fd, record.data() + written, record.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      if (written > 0) {
        // The part written ends where the descriptor now stands: cut it off
        // and write the next record from where this one began.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        const off_t start = end - static_cast<off_t>(written);
        const bool cut = end >= 0 && start >= 0 && ::ftruncate(fd, start) == 0 &&
                         ::lseek(fd, start, SEEK_SET) == start;
        if (!cut) torn_ = true;
      }
      return Fail(OsError("write", path, err));
    }
    written += static_cast<size_t>(n);
  }
  torn_ = false;
  return Ok();
}

namespace {

// Reads on until the end through `read_some(buffer, size, bytes so far)`.
template <class ReadSome>
Result<std::string> ReadToEnd(std::string_view path, ReadSome read_some) {
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read_some(buf, sizeof buf, content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace

Result<std::string> ReadAll(int fd, std::string_view path) {
  return ReadToEnd(path, [fd](char* buf, size_t size, size_t) { return ::read(fd, buf, size); });
}

Result<std::string> ReadAllFromStart(int fd, std::string_view path) {
  return ReadToEnd(path, [fd](char* buf, size_t size, size_t at) {
    return ::pread(fd, buf, size, static_cast<off_t>(at));
  });
}

Result<std::string> ReadAtMost(int fd, std::string_view path, size_t limit) {
  std::string data(limit, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

Result<std::string> ReadFile(const std::string& path) {
  if (auto valid = CheckPathText(path); !valid) return Fail(valid.error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Fail(OsError("open", path, errno));
  return ReadAll(fd.get(), path);
}

Result<std::string> CurrentDirectory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return Fail(OsError("getwd", "", errno));
  return std::string(cwd.get());
}

Status RemoveTreeAt(int dir_fd, const std::string& name, const std::string& shown) {
  if (auto valid = CheckPathText(name); !valid) return valid;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail("refusing to remove " + shown + ": not a name in its directory");
  }
  return RemoveEntryAt(dir_fd, name, shown);
}

namespace {

// The directory that holds an entry strictly below a base directory, as
// RemoveTreeBelow and DetachMountsBelow find it.
struct EntryBelow {
  UniqueFd dir{};          // empty: the entry's directory is not there
  std::string dir_path{};  // its real path
  std::string name{};      // the entry's name in it
};

Result<EntryBelow> FindEntryBelow(const std::string& base, const std::string& path) {
  if (auto valid = CheckPathText(base); !valid) return Fail(valid.error());
  if (auto valid = CheckPathText(path); !valid) return Fail(valid.error());
  auto refused = [&] { return Fail("refusing to remove " + path + ": not below " + base); };
  const std::string cleaned = CleanPath(path);
  EntryBelow entry{.name = BaseName(cleaned)};
  if (cleaned == "/" || entry.name.empty() || entry.name == "." || entry.name == "..") {
    return refused();
  }

  auto resolve = [](const std::string& p) -> Result<std::string> {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
    if (!real) return Fail(OsError("realpath", p, errno));
    return std::string(real.get());
  };
  auto real_base = resolve(base);
  if (!real_base) return Fail(real_base.error());
  // The entry's own name is not resolved: a link there is removed itself.
  auto real_parent = resolve(DirName(cleaned));
  if (!real_parent) {
    if (IsFileNotFound(real_parent.error())) return entry;
    return Fail(real_parent.error());
  }
  const bool below =
      *real_parent == *real_base || *real_base == "/" || real_parent->starts_with(*real_base + "/");
  if (!below) return refused();

  entry.dir = UniqueFd(::open(real_parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!entry.dir.ok() && errno != ENOENT) return Fail(OsError("open", *real_parent, errno));
  entry.dir_path = std::move(*real_parent);
  return entry;
}

// The mount points at or below `path` in the calling thread's mount table
// (a thread may have a mount namespace of its own), the deepest first and, of those at one path,
// the one mounted last first: the order to detach them in.
Result<std::vector<std::string>> MountPointsAtOrBelow(const std::string& path) {
  auto table = ReadFile("/proc/thread-self/mountinfo");
  if (!table) return Fail(table.error());
  std::vector<std::string> points;
  for (std::string_view line : SplitView(*table, '\n')) {
    // id parent major:minor root mount-point ...
    std::vector<std::string_view> fields = SplitView(line, ' ');
    if (fields.size() < 5) continue;
    std::string point = UnescapeMountInfoPath(fields[4]);
    if (point == path || point.starts_with(path + "/")) points.push_back(std::move(point));
  }
  std::reverse(points.begin(), points.end());
  std::stable_sort(points.begin(), points.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  return points;
}

// Tries to detach the mount at `point` (at or below the entry), reached
// from `entry.dir` one name at a time without following a link (a mount
// point whose way holds one, or that another mount hides, stays); true
// when it went.
bool DetachMountAt(const EntryBelow& entry, const std::string& top, const std::string& point) {
  std::vector<std::string> names = SplitString(point.substr(top.size()), '/');
  std::erase(names, std::string());
  names.insert(names.begin(), entry.name);
  const std::string last = names.back();
  names.pop_back();
  UniqueFd way;
  int at = entry.dir.get();
  for (const std::string& name : names) {
    UniqueFd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return false;
    way = std::move(next);
    at = way.get();
  }
  // The descriptor's name in /proc stands for the very directory reached.
  const std::string through = "/proc/thread-self/fd/" + std::to_string(at) + "/" + last;
  return ::umount2(through.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0;
}

// Detaches every mount at or below the entry `entry.name` where the
// process may. One it may not unmount stays for the removal, which never
// crosses into it; one that a mount above it hid is tried again once that
// has gone.
void DetachMountsAt(const EntryBelow& entry) {
  const std::string top =
      (entry.dir_path == "/" ? std::string() : entry.dir_path) + "/" + entry.name;
  for (bool detached = true; detached;) {
    detached = false;
    // Without the mount table there is nothing to go by.
    auto points = MountPointsAtOrBelow(top);
    if (!points) return;
    for (const std::string& point : *points) detached |= DetachMountAt(entry, top, point);
  }
}

}  // namespace

std::string UnescapeMountInfoPath(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      auto [end, ec] = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
      if (ec == std::errc() && end == field.data() + i + 4) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

Result<std::vector<std::string>> DetachMountsBelow(const std::string& base,
                                                   const std::string& path) {
  auto entry = FindEntryBelow(base, path);
  if (!entry) return Fail(entry.error());
  if (!entry->dir.ok()) return std::vector<std::string>{};
  DetachMountsAt(*entry);
  const std::string top =
      (entry->dir_path == "/" ? std::string() : entry->dir_path) + "/" + entry->name;
  return MountPointsAtOrBelow(top);
}

Status RemoveTreeBelow(const std::string& base, const std::string& path) {
  auto entry = FindEntryBelow(base, path);
  if (!entry) return Fail(entry.error());
  if (!entry->dir.ok()) return Ok();
  DetachMountsAt(*entry);
  return RemoveEntryAt(entry->dir.get(), entry->name, path);
}

}  // namespace core
