#include "runner/native/runtime_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/osfile.h"
#include "core/owned_file.h"
#include "core/path.h"
#include "core/text.h"
#include "runner/httpclient/curl_transport.h"
#include "runner/logging/logger.h"
#include "runner/signature/release_settings.h"
#include "runner/signature/verifier.h"
#include "runner/workdir/workdir.h"

namespace runner::native {
namespace {

constexpr std::chrono::hours kStaleAfter{7 * 24};

// Copies `in` into `out` to the end.
core::Status CopyInto(int in, const std::string& in_path, core::ReplacementFile& out) {
  std::vector<char> buf(size_t{128} * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::OsError("read", in_path, errno));
    if (n == 0) return core::Ok();
    if (auto s = out.Write(std::string_view(buf.data(), static_cast<size_t>(n))); !s) return s;
  }
}

void WarnMovedAside(const std::string& shown, const std::string& why, const std::string& aside) {
  logging::Warn("Runtime cache " + shown + " was not the runner's own (" + why +
                "); moved it aside to " + aside + " and fetching the runtime tool again");
}

// Opens `name` in `parent_fd` as a directory of the cache, which only the
// runner may have made: anything else there is moved aside with a warning.
core::Result<core::UniqueFd> OpenCacheDir(int parent_fd, const std::string& name,
                                          const std::string& shown) {
  auto dir = core::OpenOwnedDirectoryAt(parent_fd, name, 0750, shown);
  if (!dir) return core::Fail(dir.error());
  if (!dir->moved_aside_to.empty()) WarnMovedAside(shown, dir->why, dir->moved_aside_to);
  return std::move(dir->fd);
}

// Whether the entry's executable is there to be used: a regular file of the
// runner's, with no second name, that neither its group nor others may
// write to. Anything else is moved aside (with a warning) and counts as
// missing.
core::Result<bool> UsableBinary(int entry_fd, const std::string& binary) {
  const std::string name(kRuntimeBinaryName);
  struct stat st {};
  if (::fstatat(entry_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return core::Fail(core::OsError("stat", binary, errno));
  }
  std::string why = core::ForeignReason(st);
  if (S_ISLNK(st.st_mode)) {
    why = "it is a symbolic link";
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (why.empty() && st.st_nlink > 1) {
    why = "it has " + std::to_string(st.st_nlink) + " hard links";
  }
  if (why.empty()) return true;
  const std::string aside = name + ".moved-" + core::RandomSuffix();
  if (::renameat(entry_fd, name.c_str(), entry_fd, aside.c_str()) != 0) {
    return core::Fail(core::Wrap(core::OsError("rename", binary + " " + aside, errno),
                                 "refusing " + binary + ": " + why + "; moving it aside failed"));
  }
  WarnMovedAside(binary, why, core::JoinPath({core::DirName(binary), aside}));
  return false;
}

// Sets both times of the executable to `now`: its age counts from its last use.
void TouchBinary(const std::string& path, core::WallTime now) {
  const auto since_epoch = now.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nsecs = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  const timespec stamp{static_cast<time_t>(secs.count()), static_cast<long>(nsecs.count())};
  const timespec times[2] = {stamp, stamp};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    logging::Warn("Failed to update access time for " + path + ": " +
                  core::OsError("chtimes", path, errno).Message());
  }
}

}  // namespace

Cache::Cache(std::string base_dir, core::Clock& clock, RuntimeCacheSource source)
    : base_dir_(std::move(base_dir)), clock_(clock), source_(std::move(source)) {
  if (!source_.transport) source_.transport = httpclient::DefaultTransport();
  if (source_.download_url.empty()) {
    source_.download_url =
        std::string(signature::kReleaseServer) + std::string(kRuntimeReleasesPath);
  }
}

Cache::~Cache() { cleanup_task_.Join(); }

core::Result<std::string> Cache::GetBinaryDir(const core::Context& ctx,
                                              const std::string& image_ref) {
  logging::Debug("Resolving runtime binary for image " + image_ref);
  if (image_ref.find('@') != std::string::npos) {
    return core::Fail("runtime image " + image_ref +
                      " is a digest reference; a tagged image reference is required");
  }
  const std::string local = LocalBinaryPath();
  const std::string tag = ImageTag(image_ref);
  if (tag.empty()) return core::Fail("runtime image " + image_ref + " has no tag");
  // The tag comes from the job and becomes a URL path element and a
  // directory name: only the image-tag grammar passes.
  if (!IsValidImageTag(tag)) {
    return core::Fail("runtime image " + image_ref + " has an invalid tag " + core::Quote(tag));
  }

  const std::string entry = local.empty() ? tag : "dev-" + tag;
  const std::string root = core::JoinPath({base_dir_, workdir::kRuntimeCacheDir});
  std::string entry_dir = core::JoinPath({root, entry});
  const std::string binary = core::JoinPath({entry_dir, kRuntimeBinaryName});

  // Walked without following a link, and only through what the runner
  // made: in a working directory that others can write to, what they put
  // in the cache's place would otherwise run as the runner's user.
  auto entry_fd = OpenEntry(root, entry, entry_dir);
  if (!entry_fd)
    return core::Fail(core::Wrap(entry_fd.error(), "failed to create cache directory"));

  if (tag != "latest") {
    auto usable = UsableBinary(entry_fd->get(), binary);
    if (!usable) {
      return core::Fail(core::Wrap(usable.error(), "failed to check cache entry " + entry));
    }
    if (*usable) {
      // A hit is used as it lies on disk; it was verified when it was filled.
      TouchBinary(binary, clock_.WallNow());
      CleanupAsync();
      return entry_dir;
    }
  } else if (local.empty()) {
    logging::Debug("Runtime image tag " + core::Quote(tag) +
                   " requested, downloading fresh binary");
  }

  core::Status filled = local.empty() ? DownloadBinary(ctx, tag, entry_dir, binary)
                                      : CopyLocalBinary(local, entry_dir, binary);
  if (!filled) return core::Fail(filled.error());
  CleanupAsync();
  return entry_dir;
}

core::Result<core::UniqueFd> Cache::OpenEntry(const std::string& root, const std::string& entry,
                                              const std::string& entry_dir) {
  if (auto made = core::CreateDirectories(base_dir_, 0750); !made) return core::Fail(made.error());
  core::UniqueFd base(::open(base_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base.ok()) return core::Fail(core::OsError("open", base_dir_, errno));
  auto root_fd = OpenCacheDir(base.get(), std::string(workdir::kRuntimeCacheDir), root);
  if (!root_fd) return core::Fail(root_fd.error());
  return OpenCacheDir(root_fd->get(), entry, entry_dir);
}

core::Status Cache::DownloadBinary(const core::Context& ctx, const std::string& tag,
                                   const std::string& entry_dir, const std::string& binary_path) {
  const std::string url =
      source_.download_url + "/" + tag + "/linux/amd64/" + std::string(kRuntimeBinaryName);
  logging::Info("Downloading runtime binary from " + url);

  signature::Verifier verifier(source_.transport, source_.timeout,
                               source_.public_key_pem.empty()
                                   ? std::string(signature::kRuntimeToolPublicKeyPem)
                                   : source_.public_key_pem);
  // Removed unless it is moved in.
  auto tmp =
      verifier.DownloadExecutable(ctx, url, entry_dir, std::string(kRuntimeBinaryName) + ".tmp");
  if (!tmp) return core::Fail(tmp.error());
  // One step: a job that reads the old executable (an earlier "latest")
  // keeps reading it, the next one sees the new one. Flushed on both sides
  // of the rename: an entry is never verified again, so after a power loss
  // it must hold the whole executable or none.
  core::DiskSync& sync = source_.disk_sync ? *source_.disk_sync : core::SystemDiskSync();
  if (auto moved = core::RenameDurably(tmp->path(), binary_path, sync); !moved) {
    return core::Fail(core::Wrap(moved.error(), "failed to rename binary"));
  }
  tmp->Release();
  logging::Info("Downloaded runtime binary version " + tag);
  return core::Ok();
}

core::Status Cache::CopyLocalBinary(const std::string& local_path, const std::string&,
                                    const std::string& binary_path) {
  logging::Info("Using local runtime binary from " + local_path +
                " (signature verification skipped)");
  core::UniqueFd in(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) {
    return core::Fail(core::Wrap(core::OsError("open", local_path, errno),
                                 "failed to open local runtime binary"));
  }
  // A new file renamed over the entry once it is whole and on disk: a crash
  // mid-copy leaves the previous executable (or none), never a torn one
  // that every later job would run, and a job still running the previous
  // one keeps it. The copy has no name until then where the file system
  // allows it; elsewhere a copy cut off by a crash leaves its temporary,
  // which the next copy removes. A directory that cannot be read fails the
  // create with its own error.
  (void)core::ReplacementFile::RemoveStale(binary_path);
  auto out = core::ReplacementFile::Create(binary_path, 0755);
  if (!out) return core::Fail(core::Wrap(out.error(), "failed to create cache binary"));
  if (auto copied = CopyInto(in.get(), local_path, *out); !copied) {
    return core::Fail(core::Wrap(copied.error(), "failed to copy local binary"));
  }
  if (auto committed = out->Commit(); !committed) {
    return core::Fail(core::Wrap(committed.error(), "failed to close cache binary"));
  }
  return core::Ok();
}

core::Status Cache::Cleanup() {
  const std::string root = core::JoinPath({base_dir_, workdir::kRuntimeCacheDir});
  // Only a cache root of the runner's own is walked; another one is left to
  // the next lookup, which moves it aside.
  core::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd.ok()) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return core::Ok();
    return core::Fail(core::OsError("open", root, errno));
  }
  struct stat st;
  if (::fstat(root_fd.get(), &st) != 0) return core::Fail(core::OsError("stat", root, errno));
  if (!core::ForeignReason(st).empty()) return core::Ok();

  core::UniqueFd listing(::dup(root_fd.get()));
  if (!listing.ok()) return core::Fail(core::OsError("open", root, errno));
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return core::Fail(core::OsError("open", root, errno));
  (void)listing.release();  // the directory stream owns it now
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return core::Fail(core::OsError("readdirent", root, read_errno));
  std::sort(names.begin(), names.end());

  const auto cutoff = clock_.WallNow() - kStaleAfter;
  for (const std::string& name : names) {
    const std::string entry_dir = core::JoinPath({root, name});
    // Only real directories of the runner's: a symbolic link is not
    // followed out of the cache, and another user's directory is theirs.
    if (::fstatat(root_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || !core::ForeignReason(st).empty()) {
      continue;
    }
    const std::string binary = name + "/" + std::string(kRuntimeBinaryName);
    if (::fstatat(root_fd.get(), binary.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime >= cutoff) continue;
    logging::Info("Removing stale runtime cache: " + name);
    if (auto removed = core::RemoveTreeAt(root_fd.get(), name, entry_dir); !removed) {
      logging::Warn("Failed to remove stale cache entry " + name + ": " +
                    removed.error().Message());
    }
  }
  return core::Ok();
}

bool Cache::CleanupAsync() {
  bool expected = false;
  if (!cleanup_running_.compare_exchange_strong(expected, true)) return false;
  // The previous run has cleared the flag and is ending; joining it is quick.
  auto started = core::Task::Start([this] {
    if (cleanup_start_hook_) cleanup_start_hook_();
    if (auto s = Cleanup(); !s)
      logging::Warn("Runtime cache cleanup failed: " + s.error().Message());
    cleanup_running_.store(false);
  });
  if (!started) {
    // Stale entries wait for a later lookup; the job goes on without it.
    logging::Warn("Runtime cache cleanup failed: " + started.error().Message());
    cleanup_running_.store(false);
    return false;
  }
  cleanup_task_ = std::move(*started);
  return true;
}

std::string ImageTag(std::string_view image_ref) {
  size_t slash = image_ref.rfind('/');
  std::string_view last = slash == std::string_view::npos ? image_ref : image_ref.substr(slash + 1);
  if (size_t colon = last.rfind(':'); colon != std::string_view::npos) {
    return std::string(last.substr(colon + 1));
  }
  return slash == std::string_view::npos ? std::string(image_ref) : "latest";
}

bool IsValidImageTag(std::string_view tag) {
  auto word = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (tag.empty() || tag.size() > 128 || !word(tag[0])) return false;
  return std::all_of(tag.begin() + 1, tag.end(),
                     [&](char c) { return word(c) || c == '.' || c == '-'; });
}

std::string LocalBinaryPath() {
  const char* tree = std::getenv(std::string(kRuntimeLocalPathVar).c_str());
  if (tree == nullptr || *tree == '\0') return "";
  return core::JoinPath({tree, "build", "linux", "amd64", kRuntimeBinaryName});
}

}  // namespace runner::native
