#include "structlog/init.h"

#include <vector>

#include "core/context.h"
#include "core/mutex.h"
#include "core/sync.h"
#include "structlog/file_sink.h"
#include "structlog/logger.h"
#include "structlog/program.h"
#include "structlog/stderr.h"

namespace structlog {

namespace {

constexpr std::string_view kLevelUsage = "Logs at DEBUG, INFO, ERROR, or FATAL level";

// File sinks made while the process-wide logger is of another kind: kept, so
// that they still take part in SIGHUP reopening like attached ones.
void KeepUnattached(std::shared_ptr<Sink> sink) {
  struct Kept {
    core::Mutex mu;
    std::vector<std::shared_ptr<Sink>> sinks GUARDED_BY(mu);
  };
  static auto* kept = new Kept();  // never destroyed
  core::MutexLock lock(kept->mu);
  kept->sinks.push_back(std::move(sink));
}

}  // namespace

bool FileLoggerRetry::Done() const {
  core::MutexLock lock(mu_);
  return done_;
}

bool FileLoggerRetry::Wait(std::chrono::milliseconds timeout) const {
  core::MutexLock lock(mu_);
  return clock_.WaitUntil(cv_, mu_, clock_.Now() + timeout,
                          [this]() REQUIRES(mu_) { return done_; });
}

void FileLoggerRetry::MarkDone() {
  core::MutexLock lock(mu_);
  done_ = true;
  cv_.NotifyAll();
}

void SetConsoleLog(const std::string& name, const Environment& env) {
  const auto level = GetHobnelLoglevel(env.settings->Text("log.level").value_or(""));
  auto console = WriterSink("console", env.console, GetConsoleFormat(*env.settings), *env.settings);
  SetLogger(std::make_shared<LoggerT>(name, level, std::vector<std::shared_ptr<Sink>>{console},
                                      env.clock));
}

bool InitFileLogger(const std::string& name, const Environment& env) {
  const std::string dir = env.settings->Text("log.filepath").value_or("");
  if (dir.empty()) return false;
  auto sink = OpenFileSink(name, dir, api::log::JSON);
  if (!sink) {
    WriteStderr("Could not configure file logger: " + dir);
    return true;
  }
  if (auto* logger = dynamic_cast<LoggerT*>(GlobalLogger().get())) {
    logger->AddSink(*sink);
  } else {
    KeepUnattached(*sink);
  }
  return true;
}

std::shared_ptr<FileLoggerRetry> Initialize(const std::string& name, const Environment& env) {
  SetLoggerCache(std::make_shared<LoggerCache>(*env.settings));
  SetConsoleLog(name, env);
  if (InitFileLogger(name, env)) return nullptr;
  auto retry = std::make_shared<FileLoggerRetry>(env.clock);
  const core::SteadyTime deadline = env.clock.Now() + kFileLoggerRetryPeriod;
  auto task = core::StartThread([name, env, retry, deadline] {
    // Nothing cancels the task: it ends by its deadline or when it is done.
    const core::Context ctx = core::Context::Background(env.clock);
    while (env.clock.Now() < deadline) {
      if (InitFileLogger(name, env)) break;
      (void)env.clock.SleepFor(ctx, kFileLoggerRetryInterval);  // a context that never ends
    }
    retry->MarkDone();
  });
  if (!task) {
    WriteStderr("Could not start the file logger task: " + task.error().Message() + "\n");
    retry->MarkDone();
    return retry;
  }
  task->detach();  // it reaches only objects that are never destroyed (init.h)
  return retry;
}

std::shared_ptr<FileLoggerRetry> StartUp(const char* argv0, const Environment& env) {
  SetProgramName(argv0 == nullptr ? "" : BinaryName(argv0));
  // The context-field slot is per thread and exists from the start.
  SettingsRegistry& s = *env.settings;
  // Only a second start-up on the same registry can fail here; the values
  // are the same then.
  (void)s.RegisterText("log.level", "info", std::string(kLevelUsage));
  (void)s.RegisterTextAlias("logging.level", "log.level", "info", std::string(kLevelUsage));
  (void)s.RegisterText("log.filepath", "",
                       "Sets destination for a default JSON formatted copy of the log");
  (void)s.RegisterText("log.format", "human",
                       "Sets the format for the log console output, human or json");
  auto retry = Initialize(ProgramName(), env);
  (void)s.RegisterInt("log.cache_lines", kDefaultCacheLines,
                      "Number of the most recent log events kept in memory");
  return retry;
}

}  // namespace structlog
