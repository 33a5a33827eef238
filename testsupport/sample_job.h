// The sample native job of the end-to-end tests and the try-out service: two
// shell steps that print to both output streams, the second also writing the
// job's output file.
#pragma once

#include <string>
#include <string_view>

#include "testsupport/job_service.h"
#include "varn/varn_service.pb.h"

namespace testsupport {

// What the job's output file holds when the job has run.
inline constexpr std::string_view kSampleJobOutput = "greeting=hello\nbuild=42\n";
// A line each step prints on standard output.
inline constexpr std::string_view kSampleStep1Line = "Hello from a Tollmarsh Vanto job";
inline constexpr std::string_view kSampleStep2Line = "Output written";

// The job, with a fresh job token the service accepts.
api::varn::VarnRunnerAssignedJob SampleNativeJob(JobService& service, const std::string& job_id,
                                                 const std::string& organization_id = "org-1");

// A job of one step that runs `script` with /bin/sh.
api::varn::VarnRunnerAssignedJob ShellJob(JobService& service, const std::string& job_id,
                                          const std::string& script,
                                          const std::string& organization_id = "org-1");

}  // namespace testsupport
