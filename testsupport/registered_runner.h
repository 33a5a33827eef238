// A working directory holding a runner that is already registered with a
// job-service double: its key files and config.yaml (native mode), written
// directly instead of through `configure` (no key generation per runner).
#pragma once

#include <string>

#include "testsupport/job_service.h"
#include "testsupport/signing.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

// The runner's key of `bits` bits, made once per size: 2048 for tests, the
// 4096 of `configure` where the runner's signing cost matters (benchmarks).
const TestKey& RegisteredRunnerKey(int bits = 2048);

// Registers `runner_id` of org-1 with `service` and writes its files into
// `dir`, its key of `key_bits`; `extra_yaml` is appended to config.yaml
// (the native mode is written unless it names the execution modes itself).
void WriteRegisteredRunner(JobService& service, const TempDir& dir,
                           const std::string& runner_id = "runner-1",
                           const std::string& extra_yaml = "", int key_bits = 2048);

}  // namespace testsupport
