#include "runner/output/error_log.h"

#include "runner/output/s3_stream_writer.h"
#include "runner/util/retry.h"

namespace runner::output {

void WriteErrorLog(std::shared_ptr<LogUploadClient> client, const std::string& job_id,
                   int32_t step_index, const core::Error& err) {
  auto writer = std::make_shared<S3LogWriter>(std::move(client), job_id, step_index);
  writer->SetUploadRetryConfig(util::kShortRetryConfig);
  auto stderr_stream = S3StreamWriter::Create(writer, "stderr");
  stderr_stream->Write(err.Message() + "\n");
  stderr_stream->Flush();
  writer->Close();
}

}  // namespace runner::output
