// How the container executor lays a job out, without asking the engine: the
// names and labels of the job's engine objects, volume-name and sub-path
// checks, the job's image list, the container user and the permission
// fixer's shell text.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "varn/varn_service.pb.h"

namespace runner::docker {

// The namespace of the runner's engine labels.
inline constexpr std::string_view kLabelDomain = "vanto.tollmarsh.com";

// "<domain>/varn-job-id": carried by every engine object of a job.
std::string JobIdLabelKey();
// "<domain>/varn-step": the step index, or the one-shot container's role.
std::string StepLabelKey();

std::string JobNetworkName(std::string_view job_id);
std::string JobVolumeName(std::string_view job_id, std::string_view volume);
std::string StepContainerName(std::string_view job_id, int32_t step_index);
std::string PermissionFixerName(std::string_view job_id);
std::string CleanupContainerName(std::string_view job_id);

inline constexpr std::string_view kVolumeNamePattern = "^[a-zA-Z0-9][a-zA-Z0-9_.-]*$";
bool IsValidVolumeName(std::string_view name);

// The checks of a sub path that need no file system: not absolute
// ("subPath %q must be relative") and not leaving its root ("subPath %q
// escapes volume root").
core::Status CheckSubPath(const std::string& sub_path);

// Everything of a job's definition that can be checked before the engine
// or the host is asked to make anything: the security context's groups
// (and, for a standard job, an fs_group at all), the volumes' names, the
// steps' sub paths and their images. The first problem, "job <id>: ...".
core::Status ValidateJobDefinition(const std::string& job_id,
                                   const api::varn::VarnJobDefinition& definition, bool workflow);

// Whether `path` lies at or below `root`, both taken lexically.
bool IsPathUnderRoot(std::string_view root, std::string_view path);

// The host directory for `sub_path` below `host_root`, created as needed
// (mode 0750). Refuses absolute sub paths, sub paths that leave the root
// and any existing component that is a symbolic link or not a directory,
// so a step cannot steer a bind mount out of its volume.
core::Result<std::string> SafeResolveSubPath(const std::string& host_root,
                                             const std::string& sub_path);

// The volumes that some container step mounts with a sub path.
std::set<std::string> DetectVolumesNeedingSubPath(
    const google::protobuf::RepeatedPtrField<api::varn::VarnJobStep>& steps);

// The container steps' images, each once in order of first use, then the
// extra images not yet listed.
std::vector<std::string> CollectContainerImages(
    const google::protobuf::RepeatedPtrField<api::varn::VarnJobStep>& steps,
    const std::vector<std::string>& extra_images);

// "uid:gid", "uid", ":gid", or "" for the image's user.
std::string ContainerUser(int32_t uid, int32_t gid);

// Where the fixer sees the job output file.
inline constexpr std::string_view kFixerOutputFilePath = "/tollmarsh-output-file";

// The permission fixer's shell text: the volumes at `volume_paths` and the
// output file (when there is one) get `fs_group` and group write access.
std::string PermissionFixerScript(int32_t fs_group, const std::vector<std::string>& volume_paths,
                                  bool output_file);

}  // namespace runner::docker
