// The two job-service calls of the step log upload. The job-service client
// implements them for the job it is running; the writer passes only the step
// index and chunk numbers.
#pragma once

#include <cstdint>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "varn/varn_service.pb.h"

namespace runner::output {

class LogUploadClient {
 public:
  virtual ~LogUploadClient() = default;

  // Chunk `sequence` of the step is uploaded (final false), or the step's log
  // is complete with `sequence` as its last chunk (final true).
  virtual core::Status CompleteVarnJobStepLogs(const core::Context& ctx, int32_t step_index,
                                               int64_t sequence, bool final) = 0;
  // Upload URLs for `count` chunks from `sequence` on; nothing when the
  // service answered without a reply body.
  virtual core::Result<std::optional<api::varn::StartVarnJobStepLogsResponse>> StartVarnJobStepLogs(
      const core::Context& ctx, int32_t step_index, int64_t sequence, int32_t count) = 0;
};

}  // namespace runner::output
