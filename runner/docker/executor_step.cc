// Step execution of the container executor.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "core/path.h"
#include "core/sync.h"
#include "core/text.h"
#include "runner/docker/executor.h"
#include "runner/docker/job_layout.h"
#include "runner/docker/log_stream.h"
#include "runner/job/output_file.h"
#include "runner/logging/logger.h"
#include "runner/output/error_log.h"
#include "runner/output/raw_writer.h"
#include "runner/output/step_output.h"

namespace runner::docker {

namespace {

using api::varn::Result;

// How long the follow stream may go on after the container exited before
// the rest of the output is read without it.
constexpr std::chrono::seconds kLogDrain{2};
// A bound on that read, which ends by itself on an engine that works.
constexpr std::chrono::seconds kLogReadTimeout{60};

job::StepResult Errored(core::Error err) {
  return job::StepResult{.result = Result::RESULT_ERRORED, .error = std::move(err)};
}

core::Status WriteTo(output::Writer& w, std::string_view p) {
  output::WriteResult r = w.Write(p);
  if (!r.ok()) return core::Fail(*r.error);
  return core::Ok();
}

}  // namespace

job::StepResult Executor::RunStep(const core::Context& ctx, const api::varn::VarnJobStep& step,
                                  int32_t step_index) {
  switch (step.step_case()) {
    case api::varn::VarnJobStep::kContainer:
      return RunContainerStep(ctx, step.container(), step, step_index);
    case api::varn::VarnJobStep::kCommand:
      return Errored(core::Error::New("docker executor cannot run command step: " +
                                      step.command().GetDescriptor()->full_name()));
    default:
      return Errored(core::Error::New("unknown step type: <nil>"));
  }
}

std::vector<std::string> Executor::SupplementalGroups() const {
  std::vector<std::string> groups;
  if (!security_context_) return groups;
  for (int32_t g : security_context_->supplemental_groups()) groups.push_back(std::to_string(g));
  if (int32_t fs = security_context_->fs_group(); fs != 0) {
    std::string text = std::to_string(fs);
    if (std::find(groups.begin(), groups.end(), text) == groups.end()) groups.push_back(text);
  }
  return groups;
}

std::vector<std::string> Executor::ExtraHosts() const {
  std::vector<std::string> hosts;
  if (development_mode_) hosts.push_back(std::string(config::kDevelopmentHost) + ":host-gateway");
  hosts.insert(hosts.end(), runtime_.extra_hosts.begin(), runtime_.extra_hosts.end());
  return hosts;
}

core::Result<std::vector<Mount>> Executor::StepMounts(const api::varn::VarnJobStepContainer& step) {
  std::vector<Mount> mounts;
  for (const api::varn::VolumeMount& m : step.volume_mounts()) {
    std::string target = core::CleanPath(m.mount_path());
    if (!target.starts_with('/')) {
      return core::Fail("job " + job_id_ +
                        ": volume mount path must be absolute: " + core::Quote(m.mount_path()));
    }
    if (!IsWorkflow() && target == job::kContainerOutputPath) {
      return core::Fail("job " + job_id_ + ": volume mount path " + core::Quote(target) +
                        " conflicts with " + std::string(job::kOutputEnvVar) + " bind mount");
    }
    Mount mount{.target = target, .read_only = m.read_only()};
    if (auto dir = workdir_backed_vols_.find(m.volume_name()); dir != workdir_backed_vols_.end()) {
      auto source = SafeResolveSubPath(dir->second, m.sub_path());
      if (!source) return core::Fail(core::Wrap(source.error(), "job " + job_id_));
      mount.type = "bind";
      mount.source = *source;
    } else if (auto vol = user_volumes_.find(m.volume_name()); vol != user_volumes_.end()) {
      mount.type = "volume";
      mount.source = vol->second;
    } else {
      return core::Fail("job " + job_id_ + ": step references undefined volume " +
                        core::Quote(m.volume_name()));
    }
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

job::StepResult Executor::RunContainerStep(const core::Context& ctx,
                                           const api::varn::VarnJobStepContainer& step,
                                           const api::varn::VarnJobStep& full_step,
                                           int32_t step_index) {
  if (!interpreter_) return Errored(core::Error::New("job is not prepared"));

  std::optional<std::string> container_id;
  bool started = false;
  // The engine told how the container ended: the step has finished, even
  // if the job's context ends while its log still goes up.
  bool exited = false;
  std::optional<output::StepOutput> step_output;
  std::string name = StepContainerName(job_id_, step_index);

  auto run = [&]() -> job::StepResult {
    std::vector<std::string> args(step.args().begin(), step.args().end());
    logging::Debug("Container step image=" + step.image() + " command=" + step.command() +
                   " args=" + core::FormatList(args));

    job::Environment env = interpreter_->StepEnv(*assignment_, full_step);
    HostConfig host;
    if (!IsWorkflow()) {
      env.Set(job::kOutputEnvVar, job::kContainerOutputPath);
      // A step must not have turned the output file into a link since the
      // last one: the engine would follow it when it binds the file.
      if (auto s = job_dir_->CheckOutputFile(); !s) {
        return Errored(core::Wrap(s.error(), "job " + job_id_));
      }
      host.mounts.push_back(Mount{.type = "bind",
                                  .source = output_file_path_,
                                  .target = std::string(job::kContainerOutputPath)});
    }

    if (!step.working_directory().empty() && !step.working_directory().starts_with('/')) {
      return Errored(core::Error::New("job " + job_id_ + ": working directory must be absolute: " +
                                      core::Quote(step.working_directory())));
    }

    ContainerConfig config;
    config.image = step.image();
    config.env = job::FlattenEnv(env);
    config.working_dir = step.working_directory();
    config.labels = {{JobIdLabelKey(), job_id_}, {StepLabelKey(), std::to_string(step_index)}};
    if (!step.command().empty()) config.entrypoint = std::vector<std::string>{step.command()};
    if (!args.empty()) config.cmd = args;
    config.user = ContainerUser(step.uid(), step.gid());

    host.cap_drop = runtime_.dropped_capabilities.value_or(std::vector<std::string>{});
    host.security_opt = runtime_.security_opts.value_or(std::vector<std::string>{});
    host.pids_limit = kStepPidsLimit;
    host.privileged = false;
    host.network_mode = network_name_;
    host.group_add = SupplementalGroups();
    host.extra_hosts = ExtraHosts();

    auto mounts = StepMounts(step);
    if (!mounts) return Errored(mounts.error());
    host.mounts.insert(host.mounts.end(), mounts->begin(), mounts->end());

    auto created = docker_->ContainerCreate(ctx, config, host, name);
    if (!created) {
      return Errored(core::Wrap(created.error(), "failed to create container " + name));
    }
    container_id = created->id;

    if (auto s = docker_->ContainerStart(ctx, created->id); !s) {
      return Errored(core::Wrap(s.error(), "failed to start container " + name));
    }
    started = true;

    return StreamAndWait(ctx, created->id, name, step_index, step_output, exited);
  };

  job::StepResult result = run();
  result.interrupted = !exited && ctx.Done();
  if (container_id) {
    if (auto s = ForceRemove(grace_, *container_id); !s) {
      logging::Warn("Failed to remove container " + name + ": " + s.error().Message());
    }
  }
  // Returns once the rest of the log is uploaded (or has failed, or the
  // grace is over), so the step's result is not reported before its output.
  if (step_output) step_output->Close();
  if (!started && result.error) {
    output::WriteErrorLog(clock_, ctx, grace_, log_uploader_, job_id_, step_index, *result.error);
  }
  return result;
}

core::Status Executor::StreamLogs(const core::Context& ctx, const std::string& id,
                                  StepLogCopy& copy) {
  LogStreamDecoder decoder(
      [&](std::string_view p) {
        copy.delivered[0] += p.size();
        return WriteTo(copy.out(), p);
      },
      [&](std::string_view p) {
        copy.delivered[1] += p.size();
        return WriteTo(copy.err(), p);
      });
  core::Status copied = docker_->ContainerLogs(
      ctx, id, ContainerLogsOptions{.show_stdout = true, .show_stderr = true, .follow = true},
      [&](std::string_view piece) {
        copy.attached = true;
        copy.make();
        return decoder.Feed(piece);
      });
  if (copied) copied = decoder.Finish();
  return copied;
}

core::Status Executor::ReadRestOfLogs(const core::Context& ctx, const std::string& id,
                                      StepLogCopy& copy) {
  // The read without follow starts again at the first byte: what the
  // follow stream delivered of each stream is skipped, the rest handed on.
  std::array<uint64_t, 2> seen{};
  auto pass = [&](size_t stream, std::string_view p) -> core::Status {
    const uint64_t skip = std::min<uint64_t>(p.size(), copy.delivered[stream] - seen[stream]);
    seen[stream] += skip;
    p.remove_prefix(skip);
    if (p.empty()) return core::Ok();
    copy.delivered[stream] += p.size();
    seen[stream] += p.size();
    return WriteTo(stream == 0 ? copy.out() : copy.err(), p);
  };
  LogStreamDecoder decoder([&](std::string_view p) { return pass(0, p); },
                           [&](std::string_view p) { return pass(1, p); });
  core::CancelableContext read = core::WithTimeout(ctx, kLogReadTimeout);
  core::Status st = docker_->ContainerLogs(
      read.ctx, id, ContainerLogsOptions{.show_stdout = true, .show_stderr = true},
      [&](std::string_view piece) { return decoder.Feed(piece); });
  read.cancel();
  if (st) st = decoder.Finish();
  if (!st) return core::Fail(core::Wrap(st.error(), "failed to read the container's logs"));
  for (size_t stream = 0; stream < 2; ++stream) {
    if (seen[stream] < copy.delivered[stream]) {
      return core::Fail("the container's logs hold " + std::to_string(seen[stream]) + " bytes of " +
                        (stream == 0 ? "stdout" : "stderr") + ", its follow stream gave " +
                        std::to_string(copy.delivered[stream]));
    }
  }
  return core::Ok();
}

job::StepResult Executor::StreamAndWait(const core::Context& ctx, const std::string& id,
                                        const std::string& name, int32_t step_index,
                                        std::optional<output::StepOutput>& step_output,
                                        bool& exited) {
  // The destinations are made once the engine has answered with the
  // stream, so a refused attach leaves the step's log to the one-off
  // error log.
  std::shared_ptr<output::Writer> raw_out;
  std::shared_ptr<output::Writer> raw_err;
  StepLogCopy copy;
  copy.make = [&] {
    if (step_output || raw_out) return;
    if (log_uploader_) {
      output::StepOutputOptions options;
      options.log.stop = grace_;
      step_output.emplace(clock_, log_uploader_, log_worker_, job_id_, step_index,
                          std::move(options));
    } else {
      raw_out =
          std::make_shared<output::RawWriter>(std::make_shared<output::FdWriter>(STDOUT_FILENO));
      raw_err =
          std::make_shared<output::RawWriter>(std::make_shared<output::FdWriter>(STDERR_FILENO));
    }
  };
  copy.out = [&]() -> output::Writer& { return step_output ? step_output->Stdout() : *raw_out; };
  copy.err = [&]() -> output::Writer& { return step_output ? step_output->Stderr() : *raw_err; };

  // The follow stream runs beside the wait: an engine whose stream never
  // closes after the exit cannot hold up the step.
  core::CancelableContext follow = core::WithCancel(ctx);
  std::mutex mu;
  std::condition_variable follow_changed;
  bool follow_ended = false;
  core::Status followed = core::Ok();
  core::Result<core::Task> task = core::Task::Start([&] {
    core::Status st = StreamLogs(follow.ctx, id, copy);
    std::lock_guard lock(mu);
    followed = std::move(st);
    follow_ended = true;
    follow_changed.notify_all();
  });
  job::StepResult result = WaitForExit(ctx, id, step_index, exited);
  bool ended_by_itself = false;
  if (task) {
    {
      std::unique_lock lock(mu);
      // Engines close the stream at the exit, but not all of it nor always:
      // a short drain, and what it did not give comes from the read below.
      if (exited) {
        clock_.WaitUntil(follow_changed, lock, clock_.Now() + kLogDrain,
                         [&] { return follow_ended; });
      }
      ended_by_itself = follow_ended;
    }
    follow.cancel();
    task->Join();
  } else {
    // No thread for the follow stream: the output comes from the read after
    // the exit alone.
    logging::Warn("No thread to follow the output of container " + name + " (" +
                  task.error().Message() + "); it is read after the container exits");
  }
  follow.cancel();

  // Nothing arrived and the job goes on: the engine never gave us the stream.
  if (ended_by_itself && !followed && !copy.attached && !ctx.Done()) {
    core::Error e = core::Wrap(followed.error(), "failed to attach to container logs");
    output::WriteErrorLog(clock_, ctx, grace_, log_uploader_, job_id_, step_index, e);
    logging::Warn("Log streaming error for container " + name + ": " + e.Message());
    return result;
  }
  copy.make();
  // The follow stream's own break, when it broke, is what the warning and
  // the step log tell; the read after the exit may still mend it.
  std::optional<core::Error> broke;
  if (ended_by_itself && !followed) broke = followed.error();
  // The job ended before the container: what it printed since is not read.
  if (exited && !ctx.Done()) {
    if (core::Status rest = ReadRestOfLogs(ctx, id, copy); !rest) {
      if (!broke) broke = rest.error();
      // What the two reads gave cannot be put together: the step log says
      // so and is not confirmed as complete.
      if (step_output && !ctx.Done()) step_output->MarkIncomplete(*broke);
    }
  }
  if (broke) logging::Warn("Log streaming error for container " + name + ": " + broke->Message());
  return result;
}

job::StepResult Executor::WaitForExit(const core::Context& ctx, const std::string& id,
                                      int32_t step_index, bool& exited) {
  auto waited = docker_->ContainerWait(ctx, id, kWaitConditionNotRunning);
  exited = waited.has_value();
  if (waited) {
    if (waited->error_message) {
      return Errored(core::Error::New("container error: " + *waited->error_message));
    }
    job::ExitInterpretation i =
        interpreter_->InterpretExitCode(static_cast<int>(waited->status_code), step_index);
    return job::StepResult{.result = i.result, .tolerated = i.tolerated};
  }
  if (auto ended = ctx.Err()) {
    if (ended->Is(core::DeadlineExceeded())) {
      return job::StepResult{.result = Result::RESULT_TIMED_OUT};
    }
    return job::StepResult{.result = Result::RESULT_ABORTED};
  }
  return Errored(core::Wrap(waited.error(), "container wait failed"));
}

}  // namespace runner::docker
