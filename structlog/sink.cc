#include "structlog/sink.h"

#include <unistd.h>

#include "core/osfile.h"
#include "structlog/record.h"
#include "structlog/settings.h"
#include "structlog/stderr.h"

namespace structlog {

using core::Ok;
using core::Status;

namespace {

class StandardStream final : public Writer {
 public:
  StandardStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view data) override { return core::WriteAll(fd_, name_, data); }
  bool IsConsole() const override { return true; }

 private:
  const int fd_;
  const std::string name_;
};

}  // namespace

std::shared_ptr<Writer> StandardOutput() {
  static auto* out = new std::shared_ptr<Writer>(
      std::make_shared<StandardStream>(STDOUT_FILENO, "/dev/stdout"));  // never destroyed
  return *out;
}

std::shared_ptr<Writer> StandardError() {
  static auto* err = new std::shared_ptr<Writer>(
      std::make_shared<StandardStream>(STDERR_FILENO, "/dev/stderr"));  // never destroyed
  return *err;
}

api::log::Format GetConsoleFormat(const SettingsRegistry& settings) {
  auto format = settings.Text("log.format");
  return format && *format == "json" ? api::log::JSON : api::log::HUMAN;
}

SinkImpl::SinkImpl(std::string name, std::shared_ptr<Writer> writer,
                   std::shared_ptr<WriteCloser> closer, api::log::Format format,
                   const SettingsRegistry& settings)
    : name_(std::move(name)),
      console_(writer != nullptr && writer->IsConsole()),
      format_(format),
      settings_(settings),
      writer_(std::move(writer)),
      closer_(std::move(closer)) {}

Status SinkImpl::Close() {
  std::lock_guard lock(mu_);
  if (closer_ == nullptr) return Ok();
  Status closed = closer_->Close();
  closer_.reset();
  writer_.reset();
  return closed;
}

void SinkImpl::Log(const EventPtr& event) {
  const std::string record = FormatRecord(*event, console_ ? GetConsoleFormat(settings_) : format_);
  Status written = Ok();
  {
    std::lock_guard lock(mu_);
    // A closed file sink has nothing to write through: the event is dropped.
    if (writer_ == nullptr) return;
    written = writer_->Write(record);
  }
  if (!written) WriteStderr("Error writing to sink: " + written.error().Message());
}

bool SinkImpl::Open() const {
  std::lock_guard lock(mu_);
  return writer_ != nullptr && closer_ != nullptr;
}

bool SinkImpl::Replace(std::shared_ptr<WriteCloser> file) {
  std::shared_ptr<WriteCloser> previous;
  {
    std::lock_guard lock(mu_);
    if (closer_ != nullptr) {
      previous = std::move(closer_);
      writer_ = file;
      closer_ = std::move(file);
    }
  }
  if (previous == nullptr) {
    (void)file->Close();
    return false;
  }
  (void)previous->Close();
  return true;
}

std::shared_ptr<SinkImpl> WriterSink(std::string name, std::shared_ptr<Writer> writer,
                                     api::log::Format format, const SettingsRegistry& settings) {
  return std::make_shared<SinkImpl>(std::move(name), std::move(writer), nullptr, format, settings);
}

std::shared_ptr<SinkImpl> WriteCloserSink(std::string name, std::shared_ptr<WriteCloser> file,
                                          api::log::Format format) {
  std::shared_ptr<Writer> writer = file;
  return std::make_shared<SinkImpl>(std::move(name), std::move(writer), std::move(file), format);
}

}  // namespace structlog
