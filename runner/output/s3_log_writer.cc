#include "runner/output/s3_log_writer.h"

#include <algorithm>
#include <utility>

#include "core/duration.h"
#include "core/mutex.h"
#include "core/random.h"
#include "core/text.h"
#include "runner/logging/logger.h"
#include "runner/output/log_entry.h"
#include "runner/output/s3_stream_writer.h"

namespace runner::output {

namespace {

// The entries of a text go to the spill file in batches of about this many
// bytes (a pipe read's worth), however many the text makes: each entry adds
// about 60 bytes to its line, so short lines multiply a text's size.
constexpr size_t kEntryBatch = 64 << 10;
// Close waits this long for a confirmation when the time-out gives no wait.
constexpr std::chrono::seconds kDefaultCompletionWait{10};
// Close waits without a bound while no confirmation is out; it wakes at
// every change anyway.
constexpr std::chrono::hours kIdleWait{24};

std::string Num(int64_t n) { return std::to_string(n); }

// The store refuses the URL itself, so sending the same request again
// cannot help: a 4xx answer other than a time-out and a rate limit.
bool RefusesUrl(const core::Error& err) {
  std::optional<int> status = UploadStatus(err);
  return status && *status >= 400 && *status < 500 && *status != 408 && *status != 429;
}

}  // namespace

S3LogWriter::S3LogWriter(core::Clock& clock, std::shared_ptr<LogUploadClient> client,
                         std::string job_id, int32_t step_index, UploadWorker* worker,
                         S3LogWriterOptions options)
    : job_id_(std::move(job_id)),
      step_index_(step_index),
      // An empty chunk would never move the read position: the worker would spin.
      buffer_size_(std::max(options.buffer_size, 1)),
      flush_interval_(options.flush_interval),
      temp_dir_(std::move(options.temp_dir)),
      uploader_(options.uploader ? std::move(options.uploader)
                                 : std::make_shared<DefaultHttpUploader>()),
      clock_(clock),
      client_(std::move(client)),
      worker_(worker),
      upload_timeout_(options.upload_timeout),
      upload_retry_config_(util::kDefaultUploadRetryConfig),
      calls_(core::WithCancel(core::Context::Background(clock_))),
      on_stop_(options.stop.OnDone(calls_.cancel)),
      notify_ctx_(core::WithCancel(calls_.ctx)) {
  // Last: the worker may call in from now on.
  if (worker_) worker_->Serve(*this, flush_interval_);
}

S3LogWriter::~S3LogWriter() { Close(); }

void S3LogWriter::SetUploadRetryConfig(const util::RetryConfig& config) {
  core::MutexLock lock(mu_);
  upload_retry_config_ = config;
  auto budget = config.max_duration;
  if (budget > std::chrono::nanoseconds::zero() && budget < 2 * upload_timeout_) {
    upload_timeout_ = budget < std::chrono::seconds(2) ? std::chrono::seconds(1) : budget / 2;
  }
}

std::chrono::nanoseconds S3LogWriter::upload_timeout() const {
  core::MutexLock lock(mu_);
  return upload_timeout_;
}

void S3LogWriter::AddStream(const std::shared_ptr<S3StreamWriter>& stream) {
  core::MutexLock lock(mu_);
  if (closed()) {
    logging::Warn("S3LogWriter[" + job_id_ + " step " + Num(step_index_) + "]: stream " +
                  core::Quote(stream->stream()) + " registered after Close; writes will be no-ops");
    return;
  }
  streams_.push_back(stream);
}

// --- producers ---------------------------------------------------------------

core::Status S3LogWriter::WriteLines(std::string_view stream, std::span<const std::string> texts) {
  core::MutexLock lock(mu_);
  if (!accepting_) return core::Fail("writer is closed");
  std::string date = FormatLogDate(clock_.WallNow());
  core::Status written = core::Ok();
  for (const std::string& text : texts) {
    // A text goes to disk whole or not at all: the write position moves
    // past it only once all its entries are written.
    int64_t end = disk_write_pos_;
    size_t from = 0;
    do {
      entries_.clear();
      from = AppendLogLines(entries_, text, stream, date, from, kEntryBatch);
      written = WriteToDiskLocked(entries_, end);
      end += static_cast<int64_t>(entries_.size());
    } while (written && from < text.size());
    if (!written) break;
    disk_write_pos_ = end;
  }
  // A single long line can grow it far past a batch: that is not kept.
  if (entries_.capacity() > 2 * kEntryBatch) std::string().swap(entries_);
  if (!written) {
    upload_err_ = written.error();
    return core::Fail(core::Wrap(written.error(), "failed to buffer to disk"));
  }
  const bool wake = UploadDueLocked();
  // The worker looks at the writer's flush ticks from its first output on.
  const bool first_output = worker_ && !worker_has_output_;
  if (first_output) worker_has_output_ = true;
  lock.Unlock();
  if (wake) {
    worker_->Wake(*this);
  } else if (first_output) {
    worker_->HasOutput(*this);
  }
  return core::Ok();
}

core::Status S3LogWriter::WriteToDiskLocked(std::string_view entries, int64_t offset) {
  if (!disk_file_) {
    auto file = SpillFile::Create(temp_dir_, job_id_, step_index_);
    if (!file) return core::Fail(core::Wrap(file.error(), "failed to create disk buffer"));
    disk_file_ = std::move(*file);
  }
  return disk_file_->WriteAt(entries, offset);
}

bool S3LogWriter::UploadDueLocked() const {
  return worker_ && disk_write_pos_ - disk_read_pos_ >= buffer_size_;
}

void S3LogWriter::Flush() {
  core::MutexLock lock(mu_);
  const bool wake = worker_ && disk_read_pos_ < disk_write_pos_;
  lock.Unlock();
  if (wake) worker_->Wake(*this);
}

void S3LogWriter::MarkIncomplete() {
  core::MutexLock lock(mu_);
  incomplete_ = true;
}

// --- the worker's side ----------------------------------------------------------

bool S3LogWriter::ReadChunkFromDiskLocked() {
  int64_t unread = disk_write_pos_ - disk_read_pos_;
  if (!disk_file_ || unread <= 0) return false;
  auto n = static_cast<size_t>(std::min<int64_t>(buffer_size_, unread));
  core::Status read = core::Ok();
  // The read fills every byte: nothing to clear first.
  chunk_.resize_and_overwrite(n, [&](char* buf, size_t room) REQUIRES(mu_) {
    read = disk_file_->ReadAt(disk_read_pos_, std::span(buf, room));
    return room;
  });
  if (!read) {
    logging::Warn("S3LogWriter: failed to read from disk buffer: " + read.error().Message());
    return false;
  }
  chunk_.resize(ChunkLength(chunk_, static_cast<int64_t>(n) == unread));
  return true;
}

bool S3LogWriter::UploadNextChunk() {
  // Once the runner's stop has ended the writer's calls, nothing more goes
  // up; Close tells what was left.
  if (calls_.ctx.Done()) return false;
  {
    core::MutexLock lock(mu_);
    if (!ReadChunkFromDiskLocked()) return false;
  }
  const auto length = static_cast<int64_t>(chunk_.size());
  core::Result<int64_t> sequence = UploadData(chunk_);
  if (!sequence) {
    {
      core::MutexLock lock(mu_);
      upload_err_ = sequence.error();
    }
    // The read position stays: the next pass starts again with the same
    // bytes and the same sequence number.
    logging::Error("Failed to upload logs for job " + job_id_ + " step " + Num(step_index_) + ": " +
                   sequence.error().Message());
    return false;
  }
  {
    core::MutexLock lock(mu_);
    disk_read_pos_ += length;
  }
  Confirm(*sequence);
  core::MutexLock lock(mu_);
  return disk_read_pos_ < disk_write_pos_;
}

core::Result<std::string> S3LogWriter::RequestUrl(const core::Context& budget, int64_t sequence,
                                                  std::chrono::nanoseconds timeout) {
  core::CancelableContext call = core::WithTimeout(budget, timeout);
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
  return first.url();
}

core::Result<int64_t> S3LogWriter::UploadData(std::string_view chunk) {
  util::RetryConfig config;
  int64_t sequence;
  std::chrono::nanoseconds timeout;
  {
    core::MutexLock lock(mu_);
    config = upload_retry_config_;
    sequence = sequence_;
    timeout = upload_timeout_;
  }
  // The whole chunk, URL requests included, runs within the retry budget.
  core::CancelableContext budget = core::WithTimeout(calls_.ctx, config.max_duration);

  core::Result<std::string> url = RequestUrl(budget.ctx, sequence, timeout);
  if (!url) return core::Fail(url.error());

  core::Result<std::string_view> compressed = compressor_.Gzip(chunk);
  if (!compressed) return core::Fail(compressed.error());
  const auto length = static_cast<int64_t>(chunk.size());

  std::string operation =
      "upload logs job " + job_id_ + " step " + Num(step_index_) + " seq " + Num(sequence);
  std::optional<core::Error> last_failure;
  int fresh_urls = 0;
  core::Status uploaded = util::RetryWithExponentialBackoff(
      budget.ctx, config, operation, clock_, core::SystemRandom(), [&]() -> core::Status {
        for (;;) {
          core::CancelableContext attempt = core::WithTimeout(budget.ctx, timeout);
          core::Status st = uploader_->Upload(attempt.ctx, *url, *compressed);
          attempt.cancel();
          if (st) return core::Ok();
          last_failure = SanitizeUrlError(st.error());
          // The budget is spent or the runner's stop ended it: no retry.
          if (budget.ctx.Done()) return core::Fail(util::Permanent(*last_failure));
          if (!RefusesUrl(st.error())) return core::Fail(*last_failure);
          if (fresh_urls == kMaxFreshUrls) return core::Fail(util::Permanent(*last_failure));
          ++fresh_urls;
          logging::Warn("The object store refused the upload URL of log chunk " + Num(sequence) +
                        " for job " + job_id_ + " step " + Num(step_index_) + " (" +
                        last_failure->Message() + "); asking for a fresh one");
          url = RequestUrl(budget.ctx, sequence, timeout);
          if (!url) {
            last_failure = url.error();
            return core::Fail(util::Permanent(url.error()));
          }
        }
      });
  if (!uploaded) {
    // The budget's deadline, which began before the first attempt, ends the
    // last wait of the retries: why the chunk did not go up is the last
    // attempt's failure, not that deadline.
    const core::Error& why = last_failure ? *last_failure : uploaded.error();
    // A fresh URL that could not be had says so itself.
    if (!url) return core::Fail(why);
    return core::Fail(core::Wrap(why, "failed to upload to S3"));
  }

  {
    core::MutexLock lock(mu_);
    sequence_ = std::max(sequence_, sequence + 1);
  }
  // Formatted only when it is written: a step's every chunk passes here.
  if (logging::Process().Enabled(logging::Level::kDebug)) {
    logging::Debug("Successfully uploaded log chunk " + Num(sequence) + " for job " + job_id_ +
                   " step " + Num(step_index_) + " (" + Num(length) + " bytes, " +
                   Num(static_cast<int64_t>(compressed->size())) + " compressed)");
  }
  return sequence;
}

void S3LogWriter::Confirm(int64_t sequence) {
  std::chrono::nanoseconds timeout;
  {
    core::MutexLock lock(mu_);
    if (confirmations_abandoned_) return;
    timeout = upload_timeout_;
    confirming_since_ = clock_.Now();
    ++confirmations_begun_;
    changed_.NotifyAll();
  }
  core::CancelableContext call = core::WithTimeout(notify_ctx_.ctx, timeout);
  core::Status st = client_->CompleteVarnJobStepLogs(call.ctx, step_index_, sequence, false);
  call.cancel();
  {
    core::MutexLock lock(mu_);
    confirming_since_.reset();
    changed_.NotifyAll();
  }
  // Not repeated: a failed confirmation does not keep the final one back.
  if (!st) {
    logging::Warn("Failed to notify logs:complete for job " + job_id_ + " step " +
                  Num(step_index_) + " seq " + Num(sequence) + ": " + st.error().Message());
  }
}

void S3LogWriter::LastPassEnded() {
  core::MutexLock lock(mu_);
  last_pass_ended_ = true;
  changed_.NotifyAll();
}

// --- close ------------------------------------------------------------------------

bool S3LogWriter::FinishUploads() {
  if (!worker_) {
    while (UploadNextChunk()) {
    }
    return true;
  }
  bool nothing_waiting;
  {
    core::MutexLock lock(mu_);
    nothing_waiting = disk_read_pos_ >= disk_write_pos_;
  }
  // Nothing more can be written, so the last pass would find nothing to do
  // unless the worker is uploading now: the step that printed nothing (or
  // whose output is all up) does not wait for the worker to wake up.
  if (worker_->EndServing(*this, nothing_waiting)) return true;
  core::MutexLock lock(mu_);
  std::chrono::nanoseconds wait = 2 * upload_timeout_;
  if (wait <= std::chrono::nanoseconds::zero()) wait = kDefaultCompletionWait;
  while (!last_pass_ended_) {
    const uint64_t begun = confirmations_begun_;
    const bool confirming = confirming_since_.has_value();
    const bool watched = confirming && !confirmations_abandoned_;
    const core::SteadyTime until = watched ? *confirming_since_ + wait : clock_.Now() + kIdleWait;
    const bool changed = clock_.WaitUntil(changed_, mu_, until, [&]() REQUIRES(mu_) {
      return last_pass_ended_ || confirmations_begun_ != begun ||
             confirming_since_.has_value() != confirming;
    });
    if (changed || !watched) continue;
    // The confirmation's client overstays its call's time-out: stop waiting
    // for it and for those after it.
    confirmations_abandoned_ = true;
    lock.Unlock();
    logging::Warn("Timed out waiting for completion notifications for job " + job_id_ + " step " +
                  Num(step_index_) + " after " + core::FormatDuration(wait) + " (1 pending)");
    notify_ctx_.cancel();
    lock.Lock();
  }
  return !confirmations_abandoned_;
}

void S3LogWriter::Close() {
  std::vector<std::weak_ptr<S3StreamWriter>> streams;
  {
    core::MutexLock lock(mu_);
    if (closed_.exchange(true)) return;
    streams = std::move(streams_);
    streams_.clear();
  }
  // Their partial last lines are still accepted.
  for (const auto& weak : streams) {
    if (std::shared_ptr<S3StreamWriter> s = weak.lock()) s->Flush();
  }
  {
    core::MutexLock lock(mu_);
    accepting_ = false;
  }

  const bool confirmed_in_time = FinishUploads();

  int64_t last;
  int64_t left;
  bool complete;
  std::chrono::nanoseconds timeout;
  {
    core::MutexLock lock(mu_);
    last = sequence_ - 1;
    left = disk_write_pos_ - disk_read_pos_;
    complete = !upload_err_ && left == 0 && !incomplete_;
    timeout = upload_timeout_;
  }
  const bool confirm = last >= 1 && complete && confirmed_in_time;
  if (calls_.ctx.Done()) {
    const std::string gave_up = "Gave up on the log of job " + job_id_ + " step " +
                                Num(step_index_) + " as the runner stops";
    if (left > 0) {
      logging::Warn(gave_up + ": " + Num(left) + " bytes of it did not go up");
    } else if (confirm) {
      logging::Warn(gave_up + ": it went up, its final confirmation was not sent");
    }
  } else if (confirm) {
    core::CancelableContext call = core::WithTimeout(calls_.ctx, timeout);
    core::Status st = client_->CompleteVarnJobStepLogs(call.ctx, step_index_, last, true);
    call.cancel();
    if (!st) {
      logging::Warn("Failed to notify final logs:complete for job " + job_id_ + " step " +
                    Num(step_index_) + ": " + st.error().Message());
    }
  }
  notify_ctx_.cancel();

  core::MutexLock lock(mu_);
  disk_file_.reset();
}

}  // namespace runner::output
