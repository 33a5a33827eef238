#include "runner/job/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/osfile.h"
#include "core/path.h"
#include "runner/logging/logger.h"

namespace runner::job {

std::string JobWorkDir(std::string_view working_dir, std::string_view job_id) {
  return core::JoinPath({working_dir, job_id});
}

std::string JobFilesDir(std::string_view job_work_dir) {
  return core::JoinPath({job_work_dir, kJobFilesDirName});
}

std::string OutputFilePath(std::string_view job_work_dir) {
  return core::JoinPath({job_work_dir, kJobFilesDirName, kOutputFileName});
}

core::Result<std::optional<std::string>> ReadJobOutput(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return core::Fail(
        core::Wrap(core::OsError("lstat", path, errno), "failed to stat output file"));
  }
  if (S_ISLNK(st.st_mode)) return core::Fail("output file " + path + " is a symlink");
  if (!S_ISREG(st.st_mode)) return core::Fail("output path " + path + " is not a regular file");

  // O_NOFOLLOW refuses a link put in its place since the check; O_NONBLOCK
  // keeps a FIFO put there from holding the open, and the check below
  // refuses it.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    return core::Fail(core::Wrap(core::OsError("open", path, errno), "failed to open output file"));
  }
  struct CloseOnExit {
    core::UniqueFd& fd;
    const std::string& path;
    ~CloseOnExit() {
      if (auto closed = fd.Close(path); !closed) {
        logging::Warn("Failed to close job output file " + path,
                      {{"error", closed.error().Message()}});
      }
    }
  } closer{fd, path};
  if (::fstat(fd.get(), &st) != 0) {
    return core::Fail(
        core::Wrap(core::OsError("fstat", path, errno), "failed to stat output file"));
  }
  if (!S_ISREG(st.st_mode)) return core::Fail("output path " + path + " is not a regular file");

  // One byte past the limit tells an oversized file from one at the limit.
  std::string data(kMaxJobOutputSize + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return core::Fail(
          core::Wrap(core::OsError("read", path, errno), "failed to read output file"));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxJobOutputSize) {
    return core::Fail("output file size " + std::to_string(got) + " bytes exceeds 1MB limit");
  }
  data.resize(got);
  return data;
}

}  // namespace runner::job
