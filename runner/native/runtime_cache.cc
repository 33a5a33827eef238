#include "runner/native/runtime_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/osfile.h"
#include "core/path.h"
#include "core/text.h"
#include "runner/httpclient/curl_transport.h"
#include "runner/logging/logger.h"
#include "runner/signature/release_settings.h"
#include "runner/signature/verifier.h"

namespace runner::native {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::hours kStaleAfter{7 * 24};

core::Status MakeEntryDir(const std::string& dir) {
  if (auto s = core::CreateDirectories(dir, 0750); !s) {
    return core::Fail(core::Wrap(s.error(), "failed to create cache directory"));
  }
  return core::Ok();
}

// Copies `in` to `out` to the end.
core::Status CopyFd(int in, int out, const std::string& in_path, const std::string& out_path) {
  std::vector<char> buf(128 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::OsError("read", in_path, errno));
    if (n == 0) return core::Ok();
    if (auto s =
            core::WriteAll(out, out_path, std::string_view(buf.data(), static_cast<size_t>(n)));
        !s) {
      return s;
    }
  }
}

void TouchBinary(const std::string& path) {
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) {
    logging::Warn("Failed to update access time for " + path + ": " +
                  core::OsError("chtimes", path, errno).Message());
  }
}

}  // namespace

Cache::Cache(std::string base_dir, RuntimeCacheSource source)
    : base_dir_(std::move(base_dir)), source_(std::move(source)) {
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
  const std::string entry_dir = core::JoinPath({base_dir_, kRuntimeCacheDir, entry});
  const std::string binary = core::JoinPath({entry_dir, kRuntimeBinaryName});

  if (tag != "latest") {
    struct stat st;
    if (::stat(binary.c_str(), &st) == 0) {
      // A hit is used as it lies on disk; it was verified when it was filled.
      TouchBinary(binary);
      CleanupAsync();
      return entry_dir;
    }
    if (errno != ENOENT) {
      return core::Fail(
          core::Wrap(core::OsError("stat", binary, errno), "failed to check cache entry " + entry));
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

core::Status Cache::DownloadBinary(const core::Context& ctx, const std::string& tag,
                                   const std::string& entry_dir, const std::string& binary_path) {
  const std::string url =
      source_.download_url + "/" + tag + "/linux/amd64/" + std::string(kRuntimeBinaryName);
  logging::Info("Downloading runtime binary from " + url);
  if (auto s = MakeEntryDir(entry_dir); !s) return s;

  signature::Verifier verifier(source_.transport, source_.timeout,
                               source_.public_key_pem.empty()
                                   ? std::string(signature::kRuntimeToolPublicKeyPem)
                                   : source_.public_key_pem);
  auto tmp =
      verifier.DownloadExecutable(ctx, url, entry_dir, std::string(kRuntimeBinaryName) + ".tmp");
  if (!tmp) return core::Fail(tmp.error());
  // One step: a job that reads the old executable (an earlier "latest")
  // keeps reading it, the next one sees the new one. Flushed on both sides
  // of the rename: an entry is never verified again, so after a power loss
  // it must hold the whole executable or none.
  core::DiskSync& sync = source_.disk_sync ? *source_.disk_sync : core::SystemDiskSync();
  if (auto moved = core::RenameDurably(*tmp, binary_path, sync); !moved) {
    ::unlink(tmp->c_str());
    return core::Fail(core::Wrap(moved.error(), "failed to rename binary"));
  }
  logging::Info("Downloaded runtime binary version " + tag);
  return core::Ok();
}

core::Status Cache::CopyLocalBinary(const std::string& local_path, const std::string& entry_dir,
                                    const std::string& binary_path) {
  logging::Info("Using local runtime binary from " + local_path +
                " (signature verification skipped)");
  int in = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return core::Fail(core::Wrap(core::OsError("open", local_path, errno),
                                 "failed to open local runtime binary"));
  }
  struct CloseIn {
    int fd;
    ~CloseIn() { ::close(fd); }
  } close_in{in};
  if (auto s = MakeEntryDir(entry_dir); !s) return s;
  int out = ::open(binary_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    return core::Fail(
        core::Wrap(core::OsError("open", binary_path, errno), "failed to create cache binary"));
  }
  auto copied = CopyFd(in, out, local_path, binary_path);
  int close_rc = ::close(out);
  int close_errno = errno;
  // A half-copied executable would be a cache hit for every later job.
  if (!copied) {
    ::unlink(binary_path.c_str());
    return core::Fail(core::Wrap(copied.error(), "failed to copy local binary"));
  }
  if (close_rc != 0) {
    ::unlink(binary_path.c_str());
    return core::Fail(core::Wrap(core::OsError("close", binary_path, close_errno),
                                 "failed to close cache binary"));
  }
  return core::Ok();
}

core::Status Cache::Cleanup() {
  const std::string root = core::JoinPath({base_dir_, kRuntimeCacheDir});
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return core::Ok();
    return core::Fail(core::OsError("open", root, errno));
  }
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

  const auto cutoff = std::chrono::system_clock::now() - kStaleAfter;
  for (const std::string& name : names) {
    const std::string entry_dir = core::JoinPath({root, name});
    struct stat st;
    // Only real directories: a symbolic link is not followed out of the cache.
    if (::lstat(entry_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string binary = core::JoinPath({entry_dir, kRuntimeBinaryName});
    if (::stat(binary.c_str(), &st) != 0) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime >= cutoff) continue;
    logging::Info("Removing stale runtime cache: " + name);
    std::error_code ec;
    fs::remove_all(entry_dir, ec);
    if (ec) {
      logging::Warn("Failed to remove stale cache entry " + name + ": " +
                    core::OsError("unlinkat", entry_dir, ec.value()).Message());
    }
  }
  return core::Ok();
}

bool Cache::CleanupAsync() {
  bool expected = false;
  if (!cleanup_running_.compare_exchange_strong(expected, true)) return false;
  // The previous run has cleared the flag and is ending; joining it is quick.
  cleanup_task_ = core::Task([this] {
    if (cleanup_start_hook_) cleanup_start_hook_();
    if (auto s = Cleanup(); !s)
      logging::Warn("Runtime cache cleanup failed: " + s.error().Message());
    cleanup_running_.store(false);
  });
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
