#include "runner/job/job_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/osfile.h"
#include "core/path.h"
#include "runner/job/job_id.h"
#include "runner/job/output_file.h"

namespace runner::job {

const core::Error& ErrJobDirectoryExists() {
  static const core::Error err = core::Error::New("job directory exists");
  return err;
}

core::Result<JobDirectory> JobDirectory::Create(const std::string& working_dir,
                                                std::string_view job_id) {
  if (auto valid = CheckJobId(job_id); !valid) return core::Fail(valid.error());
  std::string path = JobWorkDir(working_dir, job_id);
  // The id holds no NUL (CheckJobId): the working directory's text is what
  // CreateDirectories would refuse.
  if (auto valid = core::CheckPathText(working_dir); !valid) return core::Fail(valid.error());
  // Made here or not at all: whatever is there already is not the job's,
  // so it is neither used nor removed at the clean-up.
  auto exists = [&] {
    return core::Fail(
        core::Error::Wrapped("job directory " + path + " already exists", ErrJobDirectoryExists()));
  };
  // The working directory is there but for the first job: it is made (and
  // what keeps it from being made reported) only when the job's is not.
  if (::mkdir(path.c_str(), 0750) == 0) return JobDirectory(working_dir, std::move(path));
  if (errno == EEXIST) return exists();
  if (auto made = core::CreateDirectories(working_dir, 0750); !made) {
    return core::Fail(made.error());
  }
  if (::mkdir(path.c_str(), 0750) != 0) {
    if (errno == EEXIST) return exists();
    return core::Fail(core::OsError("mkdir", path, errno));
  }
  return JobDirectory(working_dir, std::move(path));
}

core::Result<JobDirectory> JobDirectory::Recorded(const std::string& working_dir,
                                                  std::string_view job_id) {
  if (auto valid = CheckJobId(job_id); !valid) return core::Fail(valid.error());
  return JobDirectory(working_dir, JobWorkDir(working_dir, job_id));
}

std::string JobDirectory::OutputFile() const { return OutputFilePath(path_); }

core::Result<std::optional<std::string>> JobDirectory::ReadOutput() const {
  return ReadJobOutput(OutputFile());
}

core::Result<std::string> JobDirectory::CreateOutputFile() const {
  const std::string& job_workdir = path_;
  std::string dir = JobFilesDir(job_workdir);
  std::string file = OutputFile();
  auto dir_error = [&](const core::Error& cause) {
    return core::Fail(core::Wrap(cause, "failed to create tollmarsh dir " + dir));
  };
  auto file_error = [&](const core::Error& cause) {
    return core::Fail(core::Wrap(cause, "failed to create output file " + file));
  };

  // Every step below works relative to a descriptor opened without
  // following a link, so a link planted at the directory or the file cannot
  // send the runner's write (or a later bind mount) elsewhere.
  core::UniqueFd workdir(
      ::open(job_workdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!workdir.ok()) return dir_error(core::OsError("open", job_workdir, errno));
  if (::mkdirat(workdir.get(), std::string(kJobFilesDirName).c_str(), 0750) != 0 &&
      errno != EEXIST) {
    return dir_error(core::OsError("mkdir", dir, errno));
  }
  core::UniqueFd out_dir(::openat(workdir.get(), std::string(kJobFilesDirName).c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out_dir.ok()) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return dir_error(core::Error::New(dir + " is a symbolic link or not a directory"));
    }
    return dir_error(core::OsError("open", dir, err));
  }

  // O_NONBLOCK keeps a planted FIFO from blocking the open.
  core::UniqueFd out(::openat(out_dir.get(), std::string(kOutputFileName).c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                              0600));
  if (!out.ok()) return file_error(core::OsError("open", file, errno));
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return file_error(core::OsError("stat", file, errno));
  if (!S_ISREG(st.st_mode)) return file_error(core::Error::New("not a regular file"));
  return file;
}

core::Status JobDirectory::CheckOutputFile() const {
  const std::string output_path = OutputFile();
  std::string dir = core::CleanPath(output_path);
  size_t slash = dir.rfind('/');
  std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));

  core::UniqueFd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.ok()) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return core::Fail("output directory " + dir + " is a symbolic link or not a directory");
    }
    return core::Fail(core::Wrap(core::OsError("open", dir, err), "check output file"));
  }
  struct stat st {};
  if (::fstatat(d.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::Fail(core::Wrap(core::OsError("lstat", output_path, errno), "check output file"));
  }
  if (S_ISLNK(st.st_mode)) return core::Fail("output file " + output_path + " is a symlink");
  if (!S_ISREG(st.st_mode)) {
    return core::Fail("output path " + output_path + " is not a regular file");
  }
  return core::Ok();
}

core::Status JobDirectory::Remove() const { return core::RemoveTreeBelow(working_dir_, path_); }

core::Result<std::vector<std::string>> JobDirectory::DetachMounts() const {
  return core::DetachMountsBelow(working_dir_, path_);
}

core::Status JobDirectory::RemoveEmpty() const {
  if (::rmdir(path_.c_str()) == 0 || errno == ENOENT) return core::Ok();
  return core::Fail(core::OsError("remove", path_, errno));
}

}  // namespace runner::job
