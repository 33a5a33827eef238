// The runtime-tool cache: one verified copy of the workflow runtime tool
// (`quarrow-cli`) per version under "<working dir>/.runtime-cache".
//
// A missing version is fetched from the release server and verified against
// the built-in runtime-tool key; "latest" is fetched afresh every time; a
// developer may substitute a local build (TOLLMARSH_RUNTIME_LOCAL_PATH), which
// lives in entries of its own ("dev-<tag>") and is never verified. An entry
// whose executable has not been used (its mtime) for 7 days is removed by the
// next clean-up.
//
// The cache holds what the runner will execute, so it uses only what it made
// itself: the cache root and each entry are made 0750 and walked without
// following a link, and a root, entry or executable that is a link, is
// another user's, or that its group or others may write to is moved aside
// (with a warning) and the entry fetched again.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/durable_file.h"
#include "core/error.h"
#include "core/osfile.h"
#include "core/sync.h"
#include "runner/httpclient/transport.h"

namespace runner::native {

inline constexpr std::string_view kRuntimeBinaryName = "quarrow-cli";
inline constexpr std::string_view kRuntimeReleasesPath = "/pub/vanto-quarrow/releases";
inline constexpr std::string_view kRuntimeLocalPathVar = "TOLLMARSH_RUNTIME_LOCAL_PATH";

// Where fetches come from and what they are checked against. The defaults
// are the build's release server and the built-in runtime-tool key.
struct RuntimeCacheSource {
  std::shared_ptr<httpclient::Transport> transport;  // none: the default transport
  std::chrono::nanoseconds timeout = std::chrono::seconds(300);
  std::string download_url;    // "": the release server's runtime-tool releases
  std::string public_key_pem;  // "": the built-in runtime-tool key
  // How a fetched executable is flushed to disk; null: the system's.
  core::DiskSync* disk_sync = nullptr;
};

class Cache {
 public:
  // An entry's age is measured on `clock`, which must outlive the cache.
  Cache(std::string base_dir, core::Clock& clock, RuntimeCacheSource source = {});
  // Waits for a background clean-up this instance started.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The entry directory holding `quarrow-cli` for a tagged image reference
  // (or a bare version), filled first when needed.
  core::Result<std::string> GetBinaryDir(const core::Context& ctx, const std::string& image_ref);

  // Removes entries whose executable is older than 7 days.
  core::Status Cleanup();
  // Starts Cleanup in the background unless this instance already runs one;
  // returns at once, true when it started one. A clean-up that cannot start
  // is logged.
  bool CleanupAsync();

  // Test seam: runs at the start of every background clean-up.
  void SetCleanupStartHookForTest(std::function<void()> hook) {
    cleanup_start_hook_ = std::move(hook);
  }

 private:
  core::Status DownloadBinary(const core::Context& ctx, const std::string& tag,
                              const std::string& entry_dir, const std::string& binary_path);
  core::Status CopyLocalBinary(const std::string& local_path, const std::string& entry_dir,
                               const std::string& binary_path);
  // The entry directory, the cache root and the entry walked to from the
  // working directory, made when missing.
  core::Result<core::UniqueFd> OpenEntry(const std::string& root, const std::string& entry,
                                         const std::string& entry_dir);

  std::string base_dir_;
  core::Clock& clock_;
  RuntimeCacheSource source_;
  std::atomic<bool> cleanup_running_{false};
  std::function<void()> cleanup_start_hook_;
  core::Task cleanup_task_;
};

// The tag of an image reference: after the last ":" of its last path
// element; "latest" when that element has none and the reference has a "/";
// a bare value without "/" and ":" is its own tag.
std::string ImageTag(std::string_view image_ref);

// The tag grammar of image references, which also keeps a tag from naming
// anything but one cache entry (".", "..", "a/b" all fail).
bool IsValidImageTag(std::string_view tag);

// The local build's executable ("<tree>/build/linux/amd64/quarrow-cli") when
// TOLLMARSH_RUNTIME_LOCAL_PATH is set and not empty, else "".
std::string LocalBinaryPath();

}  // namespace runner::native
