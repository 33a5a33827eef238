/*
 * Sends one job's step, log and completion reports to the job service through the Client it is
 * bound to. Each report first gets the job's record from Active, then takes its path, message and
 * token from that one record, so the three always agree on the job. The reports go through
 * SendRetried, except the call that starts a log upload, which makes a single attempt. Failures
 * are returned as error values, and a refusal by Active is returned before anything is sent.
 */
#include "runner/broker/job_client.h"

#include "core/utf8.h"
#include "runner/broker/client.h"

namespace runner::broker {
namespace {

// A report of `job`, with its organization and id set.
template <class Message>
Message ForJob(const JobState& job) {
  Message m;
  m.set_organization_id(job.org_id);
  m.set_job_id(job.job_id);
  return m;
}

// The same for one of its steps.
template <class Message>
Message ForStep(const JobState& job, int32_t step_index) {
  auto m = ForJob<Message>(job);
  m.set_step_idx(step_index);
  return m;
}

}  // namespace

// Compares the record itself with the client's current one, not the job ids. Callers check once,
// before the first attempt; retries then go on with the record obtained here.
core::Result<JobStatePtr> BoundJobClient::Active() const {
  // A job that has ended (or a record without a token) must not report
  // with whatever job is current now.
  if (!job_ || job_->token.empty() || client_.CurrentJobState() != job_) {
    return core::Fail("no active job token");
  }
  return job_;
}

std::string BoundJobClient::StepPath(const JobState& job, int32_t step_index,
                                     std::string_view suffix) const {
  // The suffix brings its own separator: organization "o1", job "j7", step 2 and ":start" give
  // "/v1/organizations/o1/varn/jobs/j7/steps/2:start".
  return "/v1/organizations/" + job.org_id + "/varn/jobs/" + job.job_id + "/steps/" +
         std::to_string(step_index) + std::string(suffix);
}

// This template can be defined here, outside the header, because it is private and its callers are
// all in this file.
template <class Name, class Build>
core::Status BoundJobClient::SendRetried(const core::Context& ctx, const Name& operation,
                                         const std::string& path, const JobState& job,
                                         Build build) {
  return util::RetryWithExponentialBackoff(ctx, client_.retry_config_, operation, client_.clock_,
                                           core::SystemRandom(), [&]() -> core::Status {
                                             auto message = build();
                                             return client_.job_request_sender_->SendJobRequest(
                                                 ctx, path, message, job.token);
                                           });
}

core::Status BoundJobClient::StartStep(const core::Context& ctx, int32_t step_index) {
  auto job = Active();
  if (!job) return core::Fail(job.error());
  const JobState& j = **job;
  // The lambdas hold `j` and `step_index` by reference, so they must not outlive this call.
  return SendRetried(
      ctx, [&] { return "Start Step " + std::to_string(step_index) + " for Job " + j.job_id; },
      StepPath(j, step_index, ":start"), j,
      [&] { return ForStep<api::varn::VarnRunnerStartStepRequest>(j, step_index); });
}

core::Status BoundJobClient::CompleteStep(const core::Context& ctx, int32_t step_index,
                                          api::varn::Result result) {
  auto job = Active();
  if (!job) return core::Fail(job.error());
  const JobState& j = **job;
  return SendRetried(
      ctx, [&] { return "Complete Step " + std::to_string(step_index) + " for Job " + j.job_id; },
      StepPath(j, step_index, ":complete"), j,
      [&] {
        auto m = ForStep<api::varn::VarnRunnerCompleteStepRequest>(j, step_index);
        m.set_result(result);
        return m;
      });
}

core::Status BoundJobClient::CompleteJob(const core::Context& ctx, api::varn::Result result,
                                         std::optional<std::string> message, std::string output) {
  auto job = Active();
  if (!job) return core::Fail(job.error());
  const JobState& j = **job;
  // An error text may carry bytes from outside (a step's output, a file
  // name); the JSON writer refuses invalid UTF-8, and the report must go out.
  const std::string text = message ? core::ToValidUtf8(*message) : std::string();
  // Set before sending, so it stays true even if every attempt fails; a call that Active refused
  // leaves it unchanged.
  completion_attempted_.store(true);
  return SendRetried(ctx, "Complete Job " + j.job_id,
                     "/v1/organizations/" + j.org_id + "/varn/jobs/" + j.job_id + ":complete", j,
                     [&] {
                       auto m = ForJob<api::varn::VarnRunnerCompleteJobRequest>(j);
                       m.set_result(result);
                       // An absent message and an empty one both arrive here as empty text.
                       m.set_message(text);
                       // Copied, not moved: this lambda may run again, and a second attempt would
                       // otherwise send a moved-from output.
                       m.set_output(output);
                       return m;
                     });
}

core::Result<std::optional<api::varn::StartVarnJobStepLogsResponse>>
BoundJobClient::StartVarnJobStepLogs(const core::Context& ctx, int32_t step_index, int64_t sequence,
                                     int32_t count) {
  auto job = Active();
  if (!job) return core::Fail(job.error());
  const JobState& j = **job;
  auto request = ForStep<api::varn::StartVarnJobStepLogsRequest>(j, step_index);
  request.set_sequence(sequence);
  request.set_count(count);
  api::varn::StartVarnJobStepLogsResponse reply;
  // Goes straight to MakeRequest with its own time-out, since the log writer does the retrying; a
  // second retry loop here would multiply the attempts.
  auto sent = client_.MakeRequest(ctx, "POST", StepPath(j, step_index, "/logs:start"), &request,
                                  &reply, j.token, kRequestTimeout);
  if (!sent) return core::Fail(sent.error());
  // The interface allows an empty optional, but success here always carries a reply.
  return std::optional<api::varn::StartVarnJobStepLogsResponse>(std::move(reply));
}

// `final` is a keyword only in certain places in C++, so it is a valid parameter name here.
core::Status BoundJobClient::CompleteVarnJobStepLogs(const core::Context& ctx, int32_t step_index,
                                                     int64_t sequence, bool final) {
  auto job = Active();
  if (!job) return core::Fail(job.error());
  const JobState& j = **job;
  // Sequence 5 of step 2 in job "j7", sent as the last, is named "Complete Logs for Step 2 Job j7
  // seq=5 final=true".
  return SendRetried(ctx,
                     "Complete Logs for Step " + std::to_string(step_index) + " Job " + j.job_id +
                         " seq=" + std::to_string(sequence) +
                         " final=" + (final ? "true" : "false"),
                     StepPath(j, step_index, "/logs:complete"), j, [&] {
                       auto m = ForStep<api::varn::CompleteVarnJobStepLogsRequest>(j, step_index);
                       m.set_sequence(sequence);
                       m.set_final(final);
                       return m;
                     });
}

}  // namespace runner::broker
