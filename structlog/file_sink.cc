#include "structlog/file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/osfile.h"
#include "core/path.h"
#include "structlog/hup.h"
#include "structlog/stderr.h"

namespace structlog {

using core::Fail;
using core::Ok;
using core::OsError;
using core::Result;
using core::Status;

namespace {

// An open log file. After Close its descriptor number may belong to another
// file at once, so nothing is written through it again.
class LogFile final : public WriteCloser {
 public:
  LogFile(core::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Status Write(std::string_view data) override {
    if (!fd_.ok()) return Fail(OsError("write", path_, EBADF));
    // A record that cannot be written whole (a full disk) leaves nothing
    // behind for the next one to run into.
    return appender_.Append(fd_.get(), path_, data);
  }
  Status Close() override {
    if (!fd_.ok()) return Fail(OsError("close", path_, EBADF));
    return fd_.Close(path_);
  }

 private:
  core::UniqueFd fd_;
  const std::string path_;
  core::RecordAppender appender_;
};

}  // namespace

std::string LogFilename(std::string_view name) {
  std::string file(name);
  if (!file.ends_with(".log")) file += ".log";
  return file;
}

Result<std::shared_ptr<WriteCloser>> OpenFileForSink(std::string_view name, std::string_view dir) {
  const std::string path = core::JoinPath({dir, LogFilename(name)});
  if (auto made = core::CreateDirectories(std::string(dir), 0755); !made) {
    WriteStderr("Failed to make all dir in path : " + std::string(dir) +
                " error: " + made.error().Message() + " \n");
    return Fail(made.error());
  }
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.ok()) {
    auto err = OsError("open", path, errno);
    WriteStderr("Could not open " + path + " for logging: " + err.Message() + "\n");
    return Fail(err);
  }
  return std::make_shared<LogFile>(std::move(fd), path);
}

void ReopenAfterHup(SinkImpl& sink, std::string_view dir, std::string_view name,
                    const FileOpener& open) {
  const std::string where = std::string(dir) + "/" + std::string(name);
  WriteStderr("Received HUP on " + where + "\n");
  if (!sink.Open()) return;
  auto file = open();
  if (!file) {
    WriteStderr("Could not open " + where + " after HUP\n");
    return;
  }
  // Closed meanwhile: Replace closes the new file and the sink stays closed.
  sink.Replace(std::move(*file));
}

Result<std::shared_ptr<SinkImpl>> OpenFileSink(std::string name, std::string_view dir,
                                               api::log::Format format) {
  const std::string clean = core::CleanPath(dir);
  auto file = OpenFileForSink(name, clean);
  if (!file) return Fail(file.error());
  auto sink = WriteCloserSink(name, std::move(*file), format);
  std::weak_ptr<SinkImpl> weak = sink;
  auto watched = WatchHup([weak, clean, name] {
    auto target = weak.lock();
    if (target == nullptr) return false;
    ReopenAfterHup(*target, clean, name, [&] { return OpenFileForSink(name, clean); });
    return true;
  });
  if (!watched) {
    (void)sink->Close();  // never written to: the watch's error is the one to return
    return Fail(watched.error());
  }
  return sink;
}

}  // namespace structlog
