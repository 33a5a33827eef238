/*
 * Turns a job's definition into names, host directories and shell text for its containers, and
 * refuses definitions that break the rules on groups, volume names, images or sub paths.
 * ValidateJobDefinition judges the definition as text and stops at the first problem.
 * SafeResolveSubPath repeats the lexical sub-path check, then walks the host tree and makes
 * missing directories; it is the one function here that calls the file system itself. Both reach
 * IsPathUnderRoot through CheckSubPath, so they agree on what leaves a root.
 */
#include "runner/docker/job_layout.h"

#include <sys/stat.h>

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

// A signal can interrupt the call, so EINTR means try again. On any other failure errno is left as
// the last attempt set it, for the caller to read.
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
  // Compiled on the first call and reused after that. regex_match has to consume the whole name,
  // so a trailing newline is refused too.
  static const std::regex pattern{std::string(kVolumeNamePattern)};
  return std::regex_match(name.begin(), name.end(), pattern);
}

bool IsPathUnderRoot(std::string_view root, std::string_view path) {
  std::string r = core::CleanPath(root);
  std::string p = core::CleanPath(path);
  // An absolute and a relative path cannot be compared without a working directory, so a mixed
  // pair counts as not under.
  if (r.starts_with('/') != p.starts_with('/')) return false;
  if (r == p) return true;
  // After cleaning, a relative path that climbs out is ".." or starts with "../". A name such as
  // "..a" is an ordinary entry and stays allowed.
  if (r == ".") return p != ".." && !p.starts_with("../");
  // Needs its own case, because the prefix built below would be "//", which no cleaned path such
  // as "/a" starts with.
  if (r == "/") return true;
  // The added slash keeps siblings apart: "/rx" starts with "/r" but not with "/r/".
  return p.starts_with(r + "/");
}

core::Status CheckSubPath(const std::string& sub_path) {
  if (sub_path.starts_with('/')) {
    return core::Fail("subPath " + core::Quote(sub_path) + " must be relative");
  }
  // Cleaning first lets ".." through as long as it stays inside: "a/../b" becomes "b" and passes,
  // "a/../../x" becomes "../x" and fails.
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
  // An unset security context reads as the protobuf default, so a missing context and an fs_group
  // of 0 both end here.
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
    // Steps without a container have neither image nor mounts to check.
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
  // Goes down one component at a time, so that each level is checked before anything is made below
  // it. host_root itself is not created: if it is missing, the first mkdir fails.
  for (const std::string& part : core::SplitString(cleaned, '/')) {
    if (part.empty() || part == ".") continue;
    current = core::JoinPath({current, part});
    struct stat st {};
    // lstat reports a link itself, where stat would follow it and show the target's type.
    if (::lstat(current.c_str(), &st) != 0) {
      int err = errno;
      if (err != ENOENT) {
        return core::Fail(
            core::Wrap(core::OsError("lstat", current, err), "stat " + core::Quote(current)));
      }
      // If the name appears after the lstat, mkdir fails with EEXIST and the whole call fails, so
      // an entry that was not examined is not accepted.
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
    // Names come from the mounts alone and are not compared with the job's declared volumes.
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
    // insert().second is true just for a new image; the set finds repeats while the vector keeps
    // the order.
    if (!image.empty() && seen.insert(image).second) images.push_back(image);
  };
  for (const auto& step : steps) {
    if (step.has_container()) add(step.container().image());
  }
  for (const std::string& image : extra_images) add(image);
  return images;
}

// 0 counts as not set for either number, so 1000 and 0 give "1000", and 0 and 50 give ":50".
std::string ContainerUser(int32_t uid, int32_t gid) {
  if (uid != 0 && gid != 0) return std::to_string(uid) + ":" + std::to_string(gid);
  if (uid != 0) return std::to_string(uid);
  if (gid != 0) return ":" + std::to_string(gid);
  return "";
}

// The commands are chained with &&, so the first failure stops the rest. Paths are joined with
// spaces and not quoted, so each must be a single shell word. With no volumes and no output file
// the text is empty.
std::string PermissionFixerScript(int32_t fs_group, const std::vector<std::string>& volume_paths,
                                  bool output_file) {
  std::vector<std::string> commands;
  std::string group = std::to_string(fs_group);
  if (!volume_paths.empty()) {
    std::string list = core::JoinStrings(volume_paths, " ");
    commands.push_back("chgrp -R " + group + " " + list);
    // Runs after chgrp because changing a file's group can clear its set-group-ID bit. X adds
    // execute to directories and to files that already have it; s on a directory makes new entries
    // inherit its group.
    commands.push_back("chmod -R g+rwXs " + list);
  }
  if (output_file) {
    std::string path(kFixerOutputFilePath);
    commands.push_back("chgrp " + group + " " + path);
    commands.push_back("chmod g+rw " + path);
  }
  return core::JoinStrings(commands, " && ");
}

}  // namespace runner::docker
