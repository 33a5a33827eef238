#include "runner/output/s3_log_writer.h"

#include <algorithm>
#include <utility>

#include "core/duration.h"
#include "core/text.h"
#include "runner/logging/logger.h"
#include "runner/output/chunk.h"
#include "runner/output/log_entry.h"
#include "runner/output/s3_stream_writer.h"

namespace runner::output {

namespace {

// Close waits this long for the confirmations when the time-out gives no wait.
constexpr std::chrono::seconds kDefaultCompletionWait{10};

std::string Num(int64_t n) { return std::to_string(n); }

}  // namespace

S3LogWriter::S3LogWriter(std::shared_ptr<LogUploadClient> client, std::string job_id,
                         int32_t step_index, S3LogWriterOptions options)
    : job_id_(std::move(job_id)),
      step_index_(step_index),
      flush_interval_(options.flush_interval),
      temp_dir_(std::move(options.temp_dir)),
      retry_clock_(options.retry_clock
                       ? std::move(options.retry_clock)
                       : std::shared_ptr<core::Clock>(&core::RealClock(), [](core::Clock*) {})),
      client_(std::move(client)),
      upload_timeout_(options.upload_timeout),
      upload_retry_config_(util::kDefaultUploadRetryConfig),
      uploader_(std::make_shared<DefaultHttpUploader>()),
      life_(core::WithCancel(core::Context::Background())),
      notify_ctx_(core::WithCancel(core::Context::Background())) {
  upload_worker_ = core::Task([this] { UploadWorker(); });
  flush_ticker_ = core::Task([this] { FlushTicker(); });
  completion_notifier_ = core::Task([this] { CompletionNotifier(); });
}

S3LogWriter::~S3LogWriter() { Close(); }

void S3LogWriter::SetUploadRetryConfig(const util::RetryConfig& config) {
  std::lock_guard lock(mu_);
  upload_retry_config_ = config;
  auto budget = config.max_duration;
  if (budget > std::chrono::nanoseconds::zero() && budget < 2 * upload_timeout_) {
    upload_timeout_ = budget < std::chrono::seconds(2) ? std::chrono::seconds(1) : budget / 2;
  }
}

std::chrono::nanoseconds S3LogWriter::upload_timeout() const {
  std::lock_guard lock(mu_);
  return upload_timeout_;
}

void S3LogWriter::SetBufferSize(int size) {
  std::lock_guard lock(mu_);
  // An empty chunk would never move the read position: the worker would spin.
  buffer_size_ = std::max(size, 1);
}

void S3LogWriter::SetUploader(std::shared_ptr<HttpUploader> uploader) {
  std::lock_guard lock(mu_);
  uploader_ = std::move(uploader);
}

void S3LogWriter::AddStream(std::shared_ptr<S3StreamWriter> stream) {
  std::lock_guard lock(mu_);
  if (closed()) {
    logging::Warn("S3LogWriter[" + job_id_ + " step " + Num(step_index_) + "]: stream " +
                  core::Quote(stream->stream()) + " registered after Close; writes will be no-ops");
    return;
  }
  streams_.push_back(std::move(stream));
}

// --- producers ---------------------------------------------------------------

core::Status S3LogWriter::FormatAndWrite(std::string_view stream,
                                         std::span<const std::string> texts) {
  std::lock_guard lock(mu_);
  if (life_.ctx.Done()) return core::Fail("writer is closed");
  std::string date = FormatLogDate(std::chrono::system_clock::now());
  for (const std::string& text : texts) {
    if (core::Status st = WriteToDiskLocked(FormatLogLines(text, stream, date)); !st) {
      upload_err_ = st.error();
      return core::Fail(core::Wrap(st.error(), "failed to buffer to disk"));
    }
  }
  SignalUploadLocked();
  return core::Ok();
}

core::Status S3LogWriter::WriteLines(std::string_view stream, std::span<const std::string> texts) {
  return FormatAndWrite(stream, texts);
}

core::Status S3LogWriter::WriteToDiskLocked(std::string_view entries) {
  if (!disk_file_) {
    auto file = SpillFile::Create(temp_dir_, job_id_, step_index_);
    if (!file) return core::Fail(core::Wrap(file.error(), "failed to create disk buffer"));
    disk_file_ = std::move(*file);
  }
  if (core::Status st = disk_file_->WriteAt(entries, disk_write_pos_); !st) return st;
  disk_write_pos_ += static_cast<int64_t>(entries.size());
  return core::Ok();
}

void S3LogWriter::SignalUploadLocked() {
  if (disk_write_pos_ - disk_read_pos_ < buffer_size_) return;
  std::lock_guard lock(wake_mu_);
  wake_pending_ = true;
  wake_cv_.notify_one();
}

void S3LogWriter::Flush() {
  std::lock_guard lock(mu_);
  if (disk_read_pos_ >= disk_write_pos_) return;
  std::lock_guard wake(wake_mu_);
  wake_pending_ = true;
  wake_cv_.notify_one();
}

void S3LogWriter::MarkIncomplete() {
  std::lock_guard lock(mu_);
  incomplete_ = true;
}

// --- upload worker -------------------------------------------------------------

std::optional<std::string> S3LogWriter::ReadChunkFromDiskLocked() {
  int64_t unread = disk_write_pos_ - disk_read_pos_;
  if (!disk_file_ || unread <= 0) return std::nullopt;
  auto n = static_cast<size_t>(std::min<int64_t>(buffer_size_, unread));
  core::Result<std::string> data = disk_file_->ReadAt(disk_read_pos_, n);
  if (!data) {
    logging::Warn("S3LogWriter: failed to read from disk buffer: " + data.error().Message());
    return std::nullopt;
  }
  data->resize(ChunkLength(*data, static_cast<int64_t>(n) == unread));
  return std::move(*data);
}

void S3LogWriter::UploadWorker() {
  for (;;) {
    {
      std::unique_lock lock(wake_mu_);
      wake_cv_.wait(lock, [this] { return wake_pending_ || wake_closed_; });
      if (!wake_pending_) break;  // closed, nothing queued
      wake_pending_ = false;
    }
    UploadAllPending();
  }
  UploadAllPending();
}

void S3LogWriter::UploadAllPending() {
  for (;;) {
    std::optional<std::string> chunk;
    {
      std::lock_guard lock(mu_);
      chunk = ReadChunkFromDiskLocked();
    }
    if (!chunk) return;
    auto length = static_cast<int64_t>(chunk->size());
    if (core::Status st = UploadData(std::move(*chunk)); !st) {
      {
        std::lock_guard lock(mu_);
        upload_err_ = st.error();
      }
      logging::Error("Failed to upload logs for job " + job_id_ + " step " + Num(step_index_) +
                     ": " + st.error().Message());
      return;
    }
    std::lock_guard lock(mu_);
    disk_read_pos_ += length;
  }
}

core::Status S3LogWriter::UploadData(std::string chunk) {
  util::RetryConfig config;
  int64_t sequence;
  std::chrono::nanoseconds timeout;
  std::shared_ptr<HttpUploader> uploader;
  {
    std::lock_guard lock(mu_);
    config = upload_retry_config_;
    sequence = sequence_;
    timeout = upload_timeout_;
    uploader = uploader_;
  }
  // The whole chunk, URL request included, runs within the retry budget.
  core::CancelableContext budget =
      core::WithTimeout(core::Context::Background(), config.max_duration);
  struct CancelOnExit {
    core::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_budget{budget.cancel};

  std::string url;
  int64_t url_sequence;
  {
    core::CancelableContext call = core::WithTimeout(budget.ctx, timeout);
    auto response = client_->StartVarnJobStepLogs(call.ctx, step_index_, sequence, 1);
    call.cancel();
    if (!response) return core::Fail(core::Wrap(response.error(), "failed to get presigned URL"));
    if (!response->has_value() || (*response)->urls_size() == 0) {
      return core::Fail("no URLs returned from API");
    }
    const api::varn::VarnJobStepLogUrl& first = (*response)->urls(0);
    if (first.sequence() != sequence) {
      return core::Fail("sequence mismatch: expected " + Num(sequence) + ", got " +
                        Num(first.sequence()));
    }
    url = first.url();
    url_sequence = first.sequence();
  }

  core::Result<std::string> compressed = Gzip(chunk);
  if (!compressed) return core::Fail(compressed.error());
  // Only the compressed copy is needed from here on: memory stays near one chunk.
  const auto length = static_cast<int64_t>(chunk.size());
  std::string().swap(chunk);

  std::string operation =
      "upload logs job " + job_id_ + " step " + Num(step_index_) + " seq " + Num(sequence);
  core::Status uploaded = util::RetryWithExponentialBackoff(
      budget.ctx, config, operation, *retry_clock_, core::SystemRandom(), [&]() -> core::Status {
        core::CancelableContext attempt = core::WithTimeout(budget.ctx, timeout);
        core::Status st = uploader->Upload(attempt.ctx, url, *compressed);
        attempt.cancel();
        if (!st) return core::Fail(SanitizeUrlError(st.error()));
        return core::Ok();
      });
  if (!uploaded) return core::Fail(core::Wrap(uploaded.error(), "failed to upload to S3"));

  {
    std::lock_guard lock(mu_);
    sequence_ = std::max(sequence_, url_sequence + 1);
  }
  if (!QueueCompletion(url_sequence)) {
    {
      std::lock_guard lock(mu_);
      notify_dropped_ = true;
    }
    logging::Warn("Completion notification queue full for job " + job_id_ + " step " +
                  Num(step_index_) + " seq " + Num(url_sequence) + "; dropping notification");
  }
  logging::Debug("Successfully uploaded log chunk " + Num(url_sequence) + " for job " + job_id_ +
                 " step " + Num(step_index_) + " (" + Num(length) + " bytes, " +
                 Num(static_cast<int64_t>(compressed->size())) + " compressed)");
  return core::Ok();
}

// --- completion notifier and flush ticker -------------------------------------

bool S3LogWriter::QueueCompletion(int64_t sequence) {
  std::lock_guard lock(complete_mu_);
  if (complete_closed_ || complete_queue_.size() >= kCompleteQueueCapacity) return false;
  complete_queue_.push_back(sequence);
  complete_cv_.notify_all();
  return true;
}

void S3LogWriter::CompletionNotifier() {
  for (;;) {
    int64_t sequence;
    {
      std::unique_lock lock(complete_mu_);
      complete_cv_.wait(lock, [this] { return !complete_queue_.empty() || complete_closed_; });
      if (complete_queue_.empty()) {
        complete_done_ = true;
        complete_cv_.notify_all();
        return;
      }
      sequence = complete_queue_.front();
      complete_queue_.pop_front();
    }
    std::chrono::nanoseconds timeout;
    {
      std::lock_guard lock(mu_);
      timeout = upload_timeout_;
    }
    core::CancelableContext call = core::WithTimeout(notify_ctx_.ctx, timeout);
    core::Status st = client_->CompleteVarnJobStepLogs(call.ctx, step_index_, sequence, false);
    call.cancel();
    if (!st) {
      logging::Warn("Failed to notify logs:complete for job " + job_id_ + " step " +
                    Num(step_index_) + " seq " + Num(sequence) + ": " + st.error().Message());
    }
  }
}

void S3LogWriter::FlushTicker() {
  while (!life_.ctx.WaitFor(flush_interval_)) Flush();
}

// --- close ------------------------------------------------------------------------

void S3LogWriter::Close() {
  std::vector<std::shared_ptr<S3StreamWriter>> streams;
  {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true)) return;
    // Taking the list also ends the stream writers' hold on this writer.
    streams = std::move(streams_);
    streams_.clear();
  }
  // Their partial last lines are accepted: the context is still live.
  for (const auto& s : streams) s->Flush();
  streams.clear();

  life_.cancel();
  flush_ticker_.Join();

  {
    std::lock_guard lock(wake_mu_);
    wake_closed_ = true;
    wake_cv_.notify_all();
  }
  upload_worker_.Join();

  size_t pending;
  {
    std::lock_guard lock(complete_mu_);
    pending = complete_queue_.size();
    complete_closed_ = true;
    complete_cv_.notify_all();
  }
  std::chrono::nanoseconds timeout;
  {
    std::lock_guard lock(mu_);
    timeout = upload_timeout_;
  }
  std::chrono::nanoseconds wait = timeout * static_cast<int64_t>(pending + 1);
  if (wait <= std::chrono::nanoseconds::zero()) wait = kDefaultCompletionWait;
  bool notified;
  {
    std::unique_lock lock(complete_mu_);
    notified = complete_cv_.wait_for(lock, wait, [this] { return complete_done_; });
  }
  if (!notified) {
    logging::Warn("Timed out waiting for completion notifications for job " + job_id_ + " step " +
                  Num(step_index_) + " after " + core::FormatDuration(wait) + " (" +
                  Num(static_cast<int64_t>(pending)) + " pending)");
    // No thread may outlive the writer: the confirmations still queued are
    // abandoned, and the one in flight is cut short. The final confirmation
    // is not sent either way.
    {
      std::lock_guard lock(complete_mu_);
      complete_queue_.clear();
    }
    notify_ctx_.cancel();
  }
  completion_notifier_.Join();

  int64_t last;
  bool complete;
  {
    std::lock_guard lock(mu_);
    last = sequence_ - 1;
    complete =
        !upload_err_ && disk_read_pos_ == disk_write_pos_ && !notify_dropped_ && !incomplete_;
  }
  if (last >= 1 && complete && notified) {
    core::CancelableContext call = core::WithTimeout(core::Context::Background(), timeout);
    core::Status st = client_->CompleteVarnJobStepLogs(call.ctx, step_index_, last, true);
    call.cancel();
    if (!st) {
      logging::Warn("Failed to notify final logs:complete for job " + job_id_ + " step " +
                    Num(step_index_) + ": " + st.error().Message());
    }
  }

  std::lock_guard lock(mu_);
  disk_file_.reset();
}

}  // namespace runner::output
