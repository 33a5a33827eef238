#include "runner/docker/job_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "core/osfile.h"
#include "core/path.h"
#include "core/text.h"
#include "runner/docker/reference.h"
#include "runner/job/output_file.h"

namespace runner::docker {

namespace {

using Steps = google::protobuf::RepeatedPtrField<api::varn::VarnJobStep>;

int MkdirRetrying(const std::string& path, mode_t mode) {
  int rc;
  do {
    rc = ::mkdir(path.c_str(), mode);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::string JobIdLabelKey() { return std::string(kLabelDomain) + "/varn-job-id"; }
std::string StepLabelKey() { return std::string(kLabelDomain) + "/varn-step"; }

std::string JobNetworkName(std::string_view job_id) {
  return "varn-job-net-" + std::string(job_id);
}
std::string JobVolumeName(std::string_view job_id, std::string_view volume) {
  return "varn-job-vol-" + std::string(job_id) + "-" + std::string(volume);
}
std::string StepContainerName(std::string_view job_id, int32_t step_index) {
  return "varn-job-" + std::string(job_id) + "-step-" + std::to_string(step_index);
}
std::string PermissionFixerName(std::string_view job_id) {
  return "varn-job-" + std::string(job_id) + "-init-permissions";
}
std::string CleanupContainerName(std::string_view job_id) {
  return "varn-job-" + std::string(job_id) + "-cleanup-workdir";
}

bool IsValidVolumeName(std::string_view name) {
  static const std::regex pattern{std::string(kVolumeNamePattern)};
  return std::regex_match(name.begin(), name.end(), pattern);
}

bool IsPathUnderRoot(std::string_view root, std::string_view path) {
  std::string r = core::CleanPath(root);
  std::string p = core::CleanPath(path);
  if (r.starts_with('/') != p.starts_with('/')) return false;
  if (r == p) return true;
  if (r == ".") return p != ".." && !p.starts_with("../");
  if (r == "/") return true;
  return p.starts_with(r + "/");
}

core::Status CheckSubPath(const std::string& sub_path) {
  if (sub_path.starts_with('/')) {
    return core::Fail("subPath " + core::Quote(sub_path) + " must be relative");
  }
  if (!IsPathUnderRoot(".", core::CleanPath(sub_path))) {
    return core::Fail("subPath " + core::Quote(sub_path) + " escapes volume root");
  }
  return core::CheckPathText(sub_path);
}

core::Status ValidateJobDefinition(const std::string& job_id,
                                   const api::varn::VarnJobDefinition& definition, bool workflow) {
  const std::string job = "job " + job_id + ": ";
  if (definition.has_security_context()) {
    const api::varn::SecurityContext& sc = definition.security_context();
    if (sc.fs_group() < 0) {
      return core::Fail(job + "fs_group must be >= 0, got " + std::to_string(sc.fs_group()));
    }
    for (int32_t g : sc.supplemental_groups()) {
      if (g < 0) {
        return core::Fail(job + "supplemental_groups entries must be >= 0, got " +
                          std::to_string(g));
      }
    }
  }
  if (!workflow && definition.security_context().fs_group() == 0) {
    return core::Fail(job +
                      "non-workflow container jobs require a security context with fs_group "
                      "set");
  }

  std::set<std::string> seen;
  for (const api::varn::Volume& volume : definition.volumes()) {
    const std::string& name = volume.name();
    if (name.empty()) return core::Fail(job + "volume name must not be empty");
    if (!IsValidVolumeName(name)) {
      return core::Fail(job + "volume name " + core::Quote(name) +
                        " contains invalid characters (use alphanumeric, -, _, .)");
    }
    // A workdir-backed volume of this name would be the directory that holds
    // the output file, which a step could then swap for a link to any host
    // file that the engine would bind into the next step.
    if (!workflow && name == job::kJobFilesDirName) {
      return core::Fail(job + "volume name " + core::Quote(name) +
                        " is reserved for the job output directory");
    }
    if (!seen.insert(name).second) {
      return core::Fail(job + "duplicate volume name " + core::Quote(name));
    }
  }

  for (const api::varn::VarnJobStep& step : definition.steps()) {
    if (!step.has_container()) continue;
    const std::string& image = step.container().image();
    if (!image.empty()) {
      if (auto ref = ParseNormalizedNamed(image); !ref) {
        return core::Fail(
            core::Wrap(ref.error(), job + "invalid image reference " + core::Quote(image)));
      }
    }
    for (const api::varn::VolumeMount& m : step.container().volume_mounts()) {
      if (m.sub_path().empty()) continue;
      if (auto s = CheckSubPath(m.sub_path()); !s)
        return core::Fail(core::Wrap(s.error(), "job " + job_id));
    }
  }
  return core::Ok();
}

core::Result<std::string> SafeResolveSubPath(const std::string& host_root,
                                             const std::string& sub_path) {
  if (sub_path.empty()) return host_root;
  if (auto s = CheckSubPath(sub_path); !s) return core::Fail(s.error());
  std::string cleaned = core::CleanPath(sub_path);
  std::string target = core::JoinPath({host_root, cleaned});
  std::string current = host_root;
  for (const std::string& part : core::SplitString(cleaned, '/')) {
    if (part.empty() || part == ".") continue;
    current = core::JoinPath({current, part});
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      int err = errno;
      if (err != ENOENT) {
        return core::Fail(
            core::Wrap(core::OsError("lstat", current, err), "stat " + core::Quote(current)));
      }
      if (MkdirRetrying(current, 0750) != 0) {
        return core::Fail(core::Wrap(core::OsError("mkdir", current, errno),
                                     "create directory " + core::Quote(current)));
      }
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      return core::Fail("subPath contains symlink at " + core::Quote(current));
    }
    if (!S_ISDIR(st.st_mode)) {
      return core::Fail("subPath component " + core::Quote(current) + " is not a directory");
    }
  }
  return target;
}

std::set<std::string> DetectVolumesNeedingSubPath(const Steps& steps) {
  std::set<std::string> names;
  for (const auto& step : steps) {
    if (!step.has_container()) continue;
    for (const auto& m : step.container().volume_mounts()) {
      if (!m.sub_path().empty()) names.insert(m.volume_name());
    }
  }
  return names;
}

std::vector<std::string> CollectContainerImages(const Steps& steps,
                                                const std::vector<std::string>& extra_images) {
  std::vector<std::string> images;
  std::set<std::string> seen;
  auto add = [&](const std::string& image) {
    if (!image.empty() && seen.insert(image).second) images.push_back(image);
  };
  for (const auto& step : steps) {
    if (step.has_container()) add(step.container().image());
  }
  for (const std::string& image : extra_images) add(image);
  return images;
}

std::string ContainerUser(int32_t uid, int32_t gid) {
  if (uid != 0 && gid != 0) return std::to_string(uid) + ":" + std::to_string(gid);
  if (uid != 0) return std::to_string(uid);
  if (gid != 0) return ":" + std::to_string(gid);
  return "";
}

std::string PermissionFixerScript(int32_t fs_group, const std::vector<std::string>& volume_paths,
                                  bool output_file) {
  std::vector<std::string> commands;
  std::string group = std::to_string(fs_group);
  if (!volume_paths.empty()) {
    std::string list = core::JoinStrings(volume_paths, " ");
    commands.push_back("chgrp -R " + group + " " + list);
    commands.push_back("chmod -R g+rwXs " + list);
  }
  if (output_file) {
    std::string path(kFixerOutputFilePath);
    commands.push_back("chgrp " + group + " " + path);
    commands.push_back("chmod g+rw " + path);
  }
  return core::JoinStrings(commands, " && ");
}

core::Result<std::string> CreateOutputFile(const std::string& job_workdir) {
  std::string dir = job::JobFilesDir(job_workdir);
  std::string file = job::OutputFilePath(job_workdir);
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
  if (::mkdirat(workdir.get(), std::string(job::kJobFilesDirName).c_str(), 0750) != 0 &&
      errno != EEXIST) {
    return dir_error(core::OsError("mkdir", dir, errno));
  }
  core::UniqueFd out_dir(::openat(workdir.get(), std::string(job::kJobFilesDirName).c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out_dir.ok()) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return dir_error(core::Error::New(dir + " is a symbolic link or not a directory"));
    }
    return dir_error(core::OsError("open", dir, err));
  }

  // O_NONBLOCK keeps a planted FIFO from blocking the open.
  core::UniqueFd out(::openat(out_dir.get(), std::string(job::kOutputFileName).c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                              0600));
  if (!out.ok()) return file_error(core::OsError("open", file, errno));
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return file_error(core::OsError("stat", file, errno));
  if (!S_ISREG(st.st_mode)) return file_error(core::Error::New("not a regular file"));
  return file;
}

core::Status CheckOutputFile(const std::string& output_path) {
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

}  // namespace runner::docker
