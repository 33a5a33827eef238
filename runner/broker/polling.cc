// The polling loop and the job tasks it starts.

#include <atomic>
#include <memory>

#include "core/cleanup.h"
#include "core/duration.h"
#include "core/text.h"
#include "runner/broker/client.h"
#include "runner/broker/errors.h"
#include "runner/broker/stop_grace.h"
#include "runner/job/job_id.h"
#include "runner/logging/logger.h"
#include "schema/enum_string.h"

namespace runner::broker {
namespace {

constexpr std::string_view kRunnerDeleted = "runner_deleted";

// An enum value's name as the assignment's line shows it: in lower case.

logging::Fields JobFields(const api::varn::VarnJob& job) {
  if (job.url().empty()) return {};
  return {{"url", job.url()}};
}

core::Status StoppedByContext(const core::Context& ctx) {
  logging::Info("Polling loop stopped by context cancellation");
  return core::Fail(ctx.Err().value_or(core::Canceled()));
}

}  // namespace

// What a job's task runs under.
struct Client::JobContexts {
  JobContexts(const core::Context& loop, const core::Context& grace)
      : work(core::WithCancel(loop)), grace(grace), report(core::WithCancel(grace)) {}

  // The job's cancel: the service's, or the loop's when the service
  // disowns the runner. It ends the job's work and its reports alike, not
  // what the job owes after them.
  void Cancel() {
    cancelled.store(true);
    work.cancel();
    report.cancel();
  }

  // The job's own context, ended by its cancel and by the loop's end.
  core::CancelableContext work;
  // The runner's stop grace.
  core::Context grace;
  // Finished reports: the grace, ended also by the job's cancel.
  core::CancelableContext report;
  std::atomic<bool> cancelled{false};
};

core::Status ValidateAssignment(const api::varn::VarnRunnerAssignedJob* assignment) {
  if (assignment == nullptr) return core::Fail("assignment is nil");
  if (!assignment->has_job()) return core::Fail("assigned job is missing its job");
  const api::varn::VarnJob& job = assignment->job();
  if (job.id().empty()) return core::Fail("assigned job is missing its ID");
  // The id is about to name files, engine objects, URL paths and log lines.
  if (auto valid = job::CheckJobId(job.id()); !valid) return valid;
  if (job.organization_id().empty()) {
    return core::Fail("assigned job " + job.id() + " is missing its organization ID");
  }
  if (!assignment->has_definition()) {
    return core::Fail("assigned job " + job.id() + " is missing its definition");
  }
  if (assignment->job_token().empty()) {
    return core::Fail("assigned job " + job.id() + " is missing its token");
  }
  return core::Ok();
}

core::Status Client::StartPolling(const core::Context& ctx, JobHandler& handler) {
  StopGrace grace(clock_, ctx, report_grace_);
  return StartPolling(ctx, grace.ctx(), handler);
}

core::Status Client::StartPolling(const core::Context& ctx, const core::Context& grace,
                                  JobHandler& handler) {
  {
    const Identity id = CurrentIdentity();
    if (id.runner_id.empty() || !id.key) return core::Fail(ErrAuthNotConfigured());
  }
  // The jobs' thread, started at the first job and kept for the next: a
  // job costs a wake-up, not a thread's start. It ends with the loop.
  core::Worker jobs;
  // However the loop ends, a running job ends first: its task skips the
  // reports of what it had not finished and runs the job's clean-up before
  // the caller goes on.
  const core::Cleanup stop_on_return([&] { EndRunningJob(ctx, jobs); });
  PollTokens tokens(
      clock_, [this](core::WallTime now) { return GenerateRunnerToken(CurrentIdentity(), now); },
      kRunnerTokenLifetime, kPollTokenMargin, token_ahead_hook_);

  while (true) {
    auto polled = Poll(ctx, tokens);
    if (!polled) {
      const core::Error& err = polled.error();
      if (ctx.Done()) return StoppedByContext(ctx);
      if (IsRunnerDoesNotExist(err)) {
        logging::Info("Runner does not exist on server, stopping polling");
        return core::Fail(ErrRunnerDoesNotExist());
      }
      // A 404 that does not name the runner (a proxy's, a route being
      // deployed) is retried like a server error.
      if (const HttpErrorDetail* http = AsHttpError(err);
          http && http->IsNonRetryableClientError() && http->status_code != 404) {
        logging::Error("Server rejected poll request: " + http->body);
        return core::Fail(core::Error::Wrapped(ErrServerRejected().Message() + ": " + http->body,
                                               ErrServerRejected()));
      }
      const std::chrono::nanoseconds wait = backoff_.Next();
      logging::Warn("Poll failed, retrying in " + core::FormatDuration(wait));
      logging::Debug("Poll failure details", {{"error", err.Message()}});
      if (!clock_.SleepFor(ctx, wait)) return StoppedByContext(ctx);
      continue;
    }
    backoff_.Reset();
    if (polled_callback_) polled_callback_();

    std::optional<api::varn::VarnRunnerPollResponse>& reply = *polled;
    const auto message_case =
        reply ? reply->message_case() : api::varn::VarnRunnerPollResponse::MESSAGE_NOT_SET;
    if (message_case != api::varn::VarnRunnerPollResponse::MESSAGE_NOT_SET) {
      logging::Debug("Poll successful");
    }

    if (message_case == api::varn::VarnRunnerPollResponse::kJob) {
      // The assignment moves on to its job: a definition can run to megabytes.
      AcceptAssignment(ctx, grace, handler, std::move(*reply->mutable_job()), jobs);
      if (ctx.Done()) return StoppedByContext(ctx);
    } else if (message_case == api::varn::VarnRunnerPollResponse::kCancel) {
      const std::string& reason = reply->cancel();
      if (reason == kRunnerDeleted) {
        logging::Info("Runner has been deleted, stopping polling loop");
        return core::Fail(ErrRunnerDoesNotExist());
      }
      if (auto job_id = CancelJob()) {
        logging::Info("Cancelling current job " + *job_id + " (reason: " + reason + ")");
        jobs.WaitIdle();
        logging::Info("Cancelled job " + *job_id + " finished");
      } else {
        logging::Warn("Received cancel signal but no job is running: " + reason);
      }
    } else {
      logging::Debug("Poll timeout, continuing");
      if (idle_callback_ && IsIdle()) {
        if (auto idle = idle_callback_(ctx); !idle) {
          logging::Warn("Idle callback failed: " + idle.error().Message());
        }
      }
    }
  }
}

void Client::AcceptAssignment(const core::Context& ctx, const core::Context& grace,
                              JobHandler& handler, api::varn::VarnRunnerAssignedJob assignment,
                              core::Worker& jobs) {
  if (auto valid = ValidateAssignment(&assignment); !valid) {
    logging::Error("Ignoring invalid job assignment: " + valid.error().Message());
    return;
  }
  const api::varn::VarnJob& job = assignment.job();
  const api::varn::VarnJobOrigin origin = job.origin();
  const api::varn::VarnJobExecutionMode mode = job.required_execution_mode();
  logging::Info(
      "Received job assignment id=" + job.id() + " name=" + core::Quote(job.name()) +
          " origin=" + core::AsciiStrToLower(schema::ShortEnumString(origin, "VARN_JOB_ORIGIN_")) +
          " mode=" + core::AsciiStrToLower(schema::ShortEnumString(mode, "MODE_")) +
          " steps=" + std::to_string(assignment.definition().steps_size()),
      JobFields(job));

  // One job at a time: a new assignment while a job runs means the service
  // no longer counts on the running one. End it (its clean-up included)
  // before the new job's record replaces its record.
  if (JobStatePtr running = CurrentJobState()) {
    logging::Warn("Received job assignment " + job.id() + " while job " + running->job_id +
                  " is running; cancelling the running job first");
    StopRunningJob(jobs);
    logging::Info("Cancelled job " + running->job_id + " finished");
    if (ctx.Done()) return;
  }

  auto contexts = std::make_shared<JobContexts>(ctx, grace);
  JobStatePtr record = SetJobState(assignment.job_token(), job.organization_id(), job.id(),
                                   [weak = std::weak_ptr<JobContexts>(contexts)] {
                                     if (auto job = weak.lock()) job->Cancel();
                                   });
  // The job's task holds the one copy of the assignment, which the handler
  // and the executor read in place, and frees it when the job ends.
  auto shared = std::make_shared<const api::varn::VarnRunnerAssignedJob>(std::move(assignment));
  // The job's task runs on the jobs' thread, which the first job starts.
  auto started = jobs.Run([this, contexts, &handler, shared = std::move(shared), record]() mutable {
    RunJobTask(contexts, handler, std::move(shared), record);
  });
  if (!started) {
    // The job fails as one whose handling failed before its steps, reported
    // from the loop's thread, and the runner polls on.
    BoundJobClient client(*this, record);
    EndJob(contexts, client, record,
           core::Fail(core::Wrap(started.error(), "failed to run job " + record->job_id)));
  }
}

void Client::RunJobTask(const std::shared_ptr<JobContexts>& job, JobHandler& handler,
                        std::shared_ptr<const api::varn::VarnRunnerAssignedJob> assignment,
                        const JobStatePtr& record) {
  auto client = std::make_shared<BoundJobClient>(*this, record);
  EndJob(job, *client, record,
         handler.HandleJob({job->work.ctx, job->report.ctx, job->grace}, *assignment, client));
  assignment.reset();
  if (job_ended_callback_) job_ended_callback_();
}

void Client::EndJob(const std::shared_ptr<JobContexts>& job, BoundJobClient& client,
                    const JobStatePtr& record, const core::Status& handled) {
  const std::string& job_id = record->job_id;
  if (!handled) {
    const std::string text = handled.error().Message();
    const std::string unable = "Unable to complete job " + job_id +
                               ", runner will be unable to run new jobs until job times out";
    if (!job->work.ctx.Done()) {
      logging::Error("Failed to handle job job_id=" + job_id, {{"error", text}});
      // Not the job's own context, which may end while the report is
      // retried; a stop leaves the report its grace.
      auto completed = client.CompleteJob(job->grace, api::varn::RESULT_ERRORED, text, "");
      if (!completed) logging::Error(unable, {{"error", completed.error().Message()}});
    } else if (client.CompletionAttempted() && !job->cancelled.load()) {
      // The runner is stopping and the job's completion, already sent, got
      // no answer within the grace.
      logging::Error(unable, {{"error", text}});
    } else {
      logging::Info("Job " + job_id + " cancelled, skipping CompleteJob");
    }
  }
  ClearJobState(record);
  job->work.cancel();
}

void Client::StopRunningJob(core::Worker& jobs) {
  CancelJob();
  jobs.WaitIdle();
}

void Client::EndRunningJob(const core::Context& ctx, core::Worker& jobs) {
  // The loop's end has reached the job's work already; its reports keep
  // their grace.
  if (ctx.Done()) return jobs.WaitIdle();
  StopRunningJob(jobs);
}

}  // namespace runner::broker
