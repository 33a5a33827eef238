#include "runner/job/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/cleanup.h"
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
  const core::Cleanup closer([&] {
    if (auto closed = fd.Close(path); !closed) {
      logging::Warn("Failed to close job output file " + path,
                    {{"error", closed.error().Message()}});
    }
  });
  if (::fstat(fd.get(), &st) != 0) {
    return core::Fail(
        core::Wrap(core::OsError("fstat", path, errno), "failed to stat output file"));
  }
  if (!S_ISREG(st.st_mode)) return core::Fail("output path " + path + " is not a regular file");

  // One byte past the limit tells an oversized file from one at the limit.
  auto data = core::ReadAtMost(fd.get(), path, kMaxJobOutputSize + 1);
  if (!data) return core::Fail(core::Wrap(data.error(), "failed to read output file"));
  if (data->size() > kMaxJobOutputSize) {
    return core::Fail("output file size " + std::to_string(data->size()) +
                      " bytes exceeds 1MB limit");
  }
  return std::move(*data);
}

}  // namespace runner::job
