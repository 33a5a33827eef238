#include "structlog/sink.h"

#include <unistd.h>

#include <utility>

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

// A file no record goes to any more: a failed close has nobody to tell but
// the log being closed.
void CloseRetired(const std::shared_ptr<WriteCloser>& file) {
  if (file != nullptr) (void)file->Close();
}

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
      closer_(std::move(closer)),
      open_(closer_ != nullptr) {}

Status SinkImpl::Close() {
  std::shared_ptr<WriteCloser> unused;
  Status closed = Ok();
  {
    core::MutexLock lock(mu_);
    {
      core::MutexLock next_lock(next_mu_);
      open_ = false;
      unused = std::move(next_);
      has_next_.store(false);
    }
    if (closer_ != nullptr) {
      closed = closer_->Close();
      closer_.reset();
      writer_.reset();
    }
  }
  CloseRetired(unused);
  return closed;
}

std::shared_ptr<WriteCloser> SinkImpl::TakeReplacement() {
  std::shared_ptr<WriteCloser> next;
  {
    core::MutexLock next_lock(next_mu_);
    next = std::move(next_);
    has_next_.store(false);
  }
  // Close, which would have dropped it, takes mu_ first: the sink is open.
  if (next == nullptr) return nullptr;
  std::shared_ptr<WriteCloser> previous = std::move(closer_);
  writer_ = next;
  closer_ = std::move(next);
  return previous;
}

void SinkImpl::Log(const EventPtr& event) {
  const std::string record = FormatRecord(*event, console_ ? GetConsoleFormat(settings_) : format_);
  Status written = Ok();
  std::shared_ptr<WriteCloser> replaced;
  {
    core::MutexLock lock(mu_);
    if (has_next_.load(std::memory_order_acquire)) replaced = TakeReplacement();
    // A closed file sink has nothing to write through: the event is dropped.
    if (writer_ != nullptr) written = writer_->Write(record);
  }
  CloseRetired(replaced);
  if (!written) WriteStderr("Error writing to sink: " + written.error().Message());
}

bool SinkImpl::Open() const {
  core::MutexLock next_lock(next_mu_);
  return open_;
}

bool SinkImpl::Replace(std::shared_ptr<WriteCloser> file) {
  std::shared_ptr<WriteCloser> superseded;
  bool open = false;
  {
    core::MutexLock next_lock(next_mu_);
    open = open_;
    if (open) {
      superseded = std::exchange(next_, std::move(file));
      has_next_.store(true, std::memory_order_release);
    }
  }
  if (!open) {
    // A closed sink takes no file, which the false tells the caller; the
    // file was never written to, so a failed close loses nothing.
    (void)file->Close();  // NOLINT(bugprone-use-after-move): moved from only when open
    return false;
  }
  // A file from an earlier reopen that no record has taken yet: nothing
  // was written to it, so a failed close loses nothing.
  CloseRetired(superseded);
  // With no write under way the switch happens now and the previous file
  // is closed at once; otherwise the writer's next record makes it.
  std::shared_ptr<WriteCloser> replaced;
  if (mu_.TryLock()) {
    replaced = TakeReplacement();
    mu_.Unlock();
  }
  CloseRetired(replaced);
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
