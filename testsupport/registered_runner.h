// A working directory holding a runner that is already registered with a
// job-service double: its key files and config.yaml (native mode), written
// directly instead of through `configure` (no RSA-4096 generation).
#pragma once

#include <string>

#include "testsupport/job_service.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

// Registers `runner_id` of org-1 with `service` and writes its files into
// `dir`; `extra_yaml` is appended to config.yaml (the native mode is
// written unless it names the execution modes itself).
void WriteRegisteredRunner(JobService& service, const TempDir& dir,
                           const std::string& runner_id = "runner-1",
                           const std::string& extra_yaml = "");

}  // namespace testsupport
