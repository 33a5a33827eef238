// The calls one job makes to the job service. Each job gets its own
// JobClient, bound to the job-state record stored when the job was accepted:
// its organization, id and job token never change under it, and once that
// record is no longer the client's current one (the job's task has ended)
// every call fails with "no active job token" without a request.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "runner/broker/job_state.h"
#include "runner/output/log_upload_client.h"
#include "varn/varn_service.pb.h"

namespace runner::broker {

class Client;

class JobClient : public output::LogUploadClient {
 public:
  // Step and job reports, retried with back-off under the client's retry
  // policy until it is spent or `ctx` ends.
  virtual core::Status StartStep(const core::Context& ctx, int32_t step_index) = 0;
  virtual core::Status CompleteStep(const core::Context& ctx, int32_t step_index,
                                    api::varn::Result result) = 0;
  // No message leaves `message` out of the report.
  virtual core::Status CompleteJob(const core::Context& ctx, api::varn::Result result,
                                   std::optional<std::string> message, std::string output) = 0;
};

// The JobClient of one job on a Client.
class BoundJobClient final : public JobClient {
 public:
  BoundJobClient(Client& client, JobStatePtr job) : client_(client), job_(std::move(job)) {}

  core::Status StartStep(const core::Context& ctx, int32_t step_index) override;
  core::Status CompleteStep(const core::Context& ctx, int32_t step_index,
                            api::varn::Result result) override;
  core::Status CompleteJob(const core::Context& ctx, api::varn::Result result,
                           std::optional<std::string> message, std::string output) override;
  // One attempt: a log chunk that cannot get its URL is retried by the
  // writer. A reply is required: an empty one is an error, never nothing.
  core::Result<std::optional<api::varn::StartVarnJobStepLogsResponse>> StartVarnJobStepLogs(
      const core::Context& ctx, int32_t step_index, int64_t sequence, int32_t count) override;
  core::Status CompleteVarnJobStepLogs(const core::Context& ctx, int32_t step_index,
                                       int64_t sequence, bool final) override;

  const JobStatePtr& Job() const { return job_; }
  // Whether this job's completion was tried (whatever came of it).
  bool CompletionAttempted() const { return completion_attempted_.load(); }

 private:
  // This job's record while it is still the running one; else the error.
  core::Result<JobStatePtr> Active() const;
  std::string StepPath(const JobState& job, int32_t step_index, std::string_view suffix) const;
  // Runs a report under the retry policy; `build` makes the message anew
  // for every attempt. `operation` names it in the retry's warnings: a
  // text, or what makes one.
  template <class Name, class Build>
  core::Status SendRetried(const core::Context& ctx, const Name& operation, const std::string& path,
                           const JobState& job, Build build);

  Client& client_;
  JobStatePtr job_;
  std::atomic<bool> completion_attempted_{false};
};

}  // namespace runner::broker
