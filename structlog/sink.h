// Sinks: where a logger's events go.
//
// A SinkImpl writes each event as one record in its format (record.h) to a
// byte-stream writer, one write per record under the sink's lock, so records
// of concurrent callers never interleave. A sink on the process's standard
// output or standard error is a console sink: it writes JSON when the
// setting log.format holds exactly "json" and HUMAN otherwise, decided anew
// at every event, and never PROTO. A failed write is reported on standard
// error ("Error writing to sink: ...") and the event is lost; the caller is
// not told.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"
#include "log/log.pb.h"
#include "structlog/settings.h"

namespace structlog {

using EventPtr = std::shared_ptr<const api::log::LogEvent>;

class Writer {
 public:
  virtual ~Writer() = default;
  // Hands over all of `data`.
  virtual core::Status Write(std::string_view data) = 0;
  // True for the process's standard output and standard error.
  virtual bool IsConsole() const { return false; }
};

class WriteCloser : public Writer {
 public:
  virtual core::Status Close() = 0;
};

// The process's standard output and standard error (never closed).
std::shared_ptr<Writer> StandardOutput();
std::shared_ptr<Writer> StandardError();

class Sink {
 public:
  virtual ~Sink() = default;
  virtual core::Status Close() = 0;
  virtual void Log(const EventPtr& event) = 0;
  virtual std::string Name() const = 0;
};

// The format of a console sink: JSON when log.format is exactly "json",
// else HUMAN.
api::log::Format GetConsoleFormat(const SettingsRegistry& settings = ProcessSettings());

class SinkImpl : public Sink {
 public:
  // A console sink reads log.format from `settings`, which must outlive it.
  SinkImpl(std::string name, std::shared_ptr<Writer> writer, std::shared_ptr<WriteCloser> closer,
           api::log::Format format, const SettingsRegistry& settings = ProcessSettings());

  // Closes the closer and drops writer and closer: the sink then drops every
  // event. A sink without a closer stays as it is and keeps writing.
  core::Status Close() override;
  void Log(const EventPtr& event) override;
  std::string Name() const override { return name_; }

  // True while the sink has a writer and a closer (an open file sink).
  bool Open() const;
  // Puts `file` in place of the current writer and closer and closes the
  // previous one (its failure is ignored). Never waits for the writers:
  // while one is writing, `file` takes over at the next record, and the
  // previous file is closed then. When the sink was closed meanwhile, `file`
  // is closed instead and the sink stays closed; false then.
  bool Replace(std::shared_ptr<WriteCloser> file);

 private:
  // Under mu_: puts a file that Replace left in place; the file it replaced
  // (to close once mu_ is released), or null.
  std::shared_ptr<WriteCloser> TakeReplacement() REQUIRES(mu_) EXCLUDES(next_mu_);

  const std::string name_;
  const bool console_;
  const api::log::Format format_;
  const SettingsRegistry& settings_;
  mutable core::Mutex mu_;  // also held for each write
  std::shared_ptr<Writer> writer_ GUARDED_BY(mu_);
  std::shared_ptr<WriteCloser> closer_ GUARDED_BY(mu_);
  // Never held during a write, so that a reopen does not queue behind busy
  // writers (a mutex is not fair to a waiter among them).
  mutable core::Mutex next_mu_ ACQUIRED_AFTER(mu_);
  std::shared_ptr<WriteCloser> next_ GUARDED_BY(next_mu_);  // the file the next record goes to
  bool open_ GUARDED_BY(next_mu_);                          // a file sink that is not closed
  std::atomic<bool> has_next_{false};  // next_ is set: worth looking under next_mu_
};

// A sink without a closer (the console sink is one).
std::shared_ptr<SinkImpl> WriterSink(std::string name, std::shared_ptr<Writer> writer,
                                     api::log::Format format,
                                     const SettingsRegistry& settings = ProcessSettings());
// A sink whose writer and closer are `file`.
std::shared_ptr<SinkImpl> WriteCloserSink(std::string name, std::shared_ptr<WriteCloser> file,
                                          api::log::Format format);

}  // namespace structlog
