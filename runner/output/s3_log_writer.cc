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

// The entries a text makes: one per newline, and one for a rest after the
// last (a text without one is a line by itself).
int64_t LineCount(std::string_view text) {
  auto n = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
  return n + ((text.empty() || text.back() != '\n') ? 1 : 0);
}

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
      uploader_(std::move(options.uploader)),
      clock_(clock),
      client_(std::move(client)),
      worker_(worker),
      upload_timeout_(options.upload_timeout),
      upload_retry_config_(util::kDefaultUploadRetryConfig),
      stop_(std::move(options.stop)) {}

void S3LogWriter::MakeCallsLocked() {
  if (calls_) return;
  calls_ = std::make_unique<Calls>(clock_, stop_);
  if (!uploader_) uploader_ = std::make_shared<DefaultHttpUploader>();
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

core::Status S3LogWriter::WriteLines(std::string_view stream,
                                     std::span<const std::string_view> texts) {
  core::MutexLock lock(mu_);
  if (!accepting_) return core::Fail("writer is closed");
  MakeCallsLocked();
  std::string date = FormatLogDate(clock_.WallNow());
  // Lines lost to the disk before these: the log says so where they are
  // missing, when there is room again.
  WriteLossMarkLocked(stream, date);
  if (lines_lost_unmarked_ > 0) {
    // Still no room for the mark: these lines written now would stand
    // before it, after a gap the log does not tell. They are counted in it.
    for (const std::string_view text : texts) lines_lost_unmarked_ += LineCount(text);
    return core::Ok();
  }
  core::Status written = core::Ok();
  size_t lost_from = texts.size();
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string_view text = texts[i];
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
    if (!written) {
      lost_from = i;
      break;
    }
    disk_write_pos_ = end;
  }
  // A single long line can grow it far past a batch: that is not kept.
  if (entries_.capacity() > 2 * kEntryBatch) std::string().swap(entries_);
  if (!written) {
    for (size_t i = lost_from; i < texts.size(); ++i) lines_lost_unmarked_ += LineCount(texts[i]);
    // Once a step: later losses are counted in the mark, not warned about.
    const bool first = !disk_err_;
    disk_err_ = written.error();
    if (!first) return core::Ok();
    return core::Fail(core::Wrap(written.error(), "failed to buffer to disk"));
  }
  const bool wake = UploadDueLocked();
  // The worker serves the writer (and ticks for it) from its first output on.
  const bool first_output = worker_ && !asked_worker_;
  if (first_output) asked_worker_ = true;
  lock.Unlock();
  if (first_output) {
    worker_->Serve(*this, flush_interval_, wake);
    lock.Lock();
    // The other stream's writes meanwhile found no writer served to wake.
    const bool due = !wake && UploadDueLocked();
    lock.Unlock();
    if (due) worker_->Wake(*this);
  } else if (wake) {
    worker_->Wake(*this);
  }
  return core::Ok();
}

void S3LogWriter::WriteLossMarkLocked(std::string_view stream, std::string_view date) {
  if (lines_lost_unmarked_ == 0) return;
  entries_.clear();
  AppendLogEntry(entries_, date,
                 "Lines lost here: " + Num(lines_lost_unmarked_) +
                     " (the runner could not buffer them to disk: " + disk_err_->Message() + ")",
                 stream);
  if (!WriteToDiskLocked(entries_, disk_write_pos_)) return;  // still no room: later
  disk_write_pos_ += static_cast<int64_t>(entries_.size());
  lines_lost_unmarked_ = 0;
}

void S3LogWriter::GiveBackUploadedLocked() {
  if (!disk_file_ || punch_failed_ || punched_to_ >= disk_read_pos_) return;
  // Where the file system cannot, the file keeps it all until Close.
  if (!disk_file_->PunchHole(punched_to_, disk_read_pos_ - punched_to_)) {
    punch_failed_ = true;
    return;
  }
  punched_to_ = disk_read_pos_;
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
  const bool wake = worker_ && asked_worker_ && disk_read_pos_ < disk_write_pos_;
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

bool S3LogWriter::UploadNextChunk(bool last_pass, UploadWorker* on) {
  // Once the runner's stop has ended the writer's calls, nothing more goes
  // up; Close tells what was left.
  if (calls_->all.ctx.Done()) return false;
  std::optional<core::SteadyTime> deadline;
  {
    core::MutexLock lock(mu_);
    if (last_pass) {
      const std::chrono::nanoseconds budget = upload_retry_config_.max_duration;
      if (!last_pass_until_ && budget > std::chrono::nanoseconds::zero()) {
        last_pass_until_ = clock_.Now() + budget;
      }
      deadline = last_pass_until_;
      // The last pass's budget is spent: what is left stays unread, and
      // Close says so.
      if (deadline && clock_.Now() >= *deadline) return false;
    }
    if (!ReadChunkFromDiskLocked()) return false;
  }
  const auto length = static_cast<int64_t>(chunk_.size());
  core::Result<int64_t> sequence = UploadData(chunk_, deadline, on);
  if (!sequence) {
    logging::Error("Failed to upload logs for job " + job_id_ + " step " + Num(step_index_) + ": " +
                   sequence.error().Message());
    // Before the last pass the read position stays: the next pass starts
    // again with the same bytes and the same sequence number. In the last
    // pass there is no next one: the chunk is given up and the rest of the
    // log still goes up after it, in order, under the next numbers.
    if (!last_pass || calls_->all.ctx.Done()) return false;
    int64_t given_up;
    bool more;
    {
      core::MutexLock lock(mu_);
      given_up = sequence_++;
      ++chunks_given_up_;
      disk_read_pos_ += length;
      GiveBackUploadedLocked();
      more = disk_read_pos_ < disk_write_pos_;
    }
    logging::Warn("Gave up on log chunk " + Num(given_up) + " of job " + job_id_ + " step " +
                  Num(step_index_) + " (" + Num(length) + " bytes); the log goes on without it");
    return more;
  }
  {
    core::MutexLock lock(mu_);
    disk_read_pos_ += length;
    GiveBackUploadedLocked();
    // Each chunk that goes up renews the last pass's budget: a pass ends
    // early only on a store that takes nothing for that long.
    if (last_pass_until_) last_pass_until_ = clock_.Now() + upload_retry_config_.max_duration;
  }
  QueueConfirmation(*sequence, on);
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

core::Result<int64_t> S3LogWriter::UploadData(std::string_view chunk,
                                              std::optional<core::SteadyTime> deadline,
                                              UploadWorker* on) {
  util::RetryConfig config;
  int64_t sequence;
  std::chrono::nanoseconds timeout;
  {
    core::MutexLock lock(mu_);
    config = upload_retry_config_;
    sequence = sequence_;
    timeout = upload_timeout_;
  }
  // The whole chunk, URL requests included, runs within the retry budget
  // (cut to the last pass's end, when that comes first).
  core::SteadyTime until = clock_.Now() + config.max_duration;
  if (deadline) until = std::min(until, *deadline);
  core::CancelableContext budget = core::WithDeadline(calls_->all.ctx, until);

  // The first URL request is in flight while the chunk is compressed; it
  // is the first attempt's.
  std::optional<core::Result<std::string>> first_url;
  const bool overlapped = on && on->BeginSideCall([&] {
    first_url.emplace(RequestUrl(budget.ctx, sequence, timeout));
  });
  core::Result<std::string_view> compressed = compressor_.Gzip(chunk);
  if (overlapped) on->AwaitSideCall();
  if (!compressed) return core::Fail(compressed.error());
  const auto length = static_cast<int64_t>(chunk.size());

  std::string operation =
      "upload logs job " + job_id_ + " step " + Num(step_index_) + " seq " + Num(sequence);
  // The URL to PUT to; none until the service gave one, and again once the
  // store refused it. Asking again for the same sequence only hands out a
  // new URL, so a URL request is retried like the PUT.
  std::optional<std::string> url;
  // The last attempt's failure, already worded as the chunk's failure.
  std::optional<core::Error> last_failure;
  int fresh_urls = 0;
  core::Status uploaded = util::RetryWithExponentialBackoff(
      budget.ctx, config, operation, clock_, core::SystemRandom(), [&]() -> core::Status {
        for (;;) {
          if (!url) {
            core::Result<std::string> got =
                first_url ? std::move(*first_url) : RequestUrl(budget.ctx, sequence, timeout);
            first_url.reset();
            if (!got) {
              last_failure = got.error();
              if (budget.ctx.Done()) return core::Fail(util::Permanent(*last_failure));
              return core::Fail(*last_failure);
            }
            url = std::move(*got);
          }
          core::CancelableContext attempt = core::WithTimeout(budget.ctx, timeout);
          core::Status st = uploader_->Upload(attempt.ctx, *url, *compressed);
          attempt.cancel();
          if (st) return core::Ok();
          last_failure = core::Wrap(SanitizeUrlError(st.error()), "failed to upload to S3");
          // The budget is spent or the runner's stop ended it: no retry.
          if (budget.ctx.Done()) return core::Fail(util::Permanent(*last_failure));
          if (!RefusesUrl(st.error())) return core::Fail(*last_failure);
          if (fresh_urls == kMaxFreshUrls) return core::Fail(util::Permanent(*last_failure));
          ++fresh_urls;
          logging::Warn("The object store refused the upload URL of log chunk " + Num(sequence) +
                        " for job " + job_id_ + " step " + Num(step_index_) + " (" +
                        SanitizeUrlError(st.error()).Message() + "); asking for a fresh one");
          url.reset();
        }
      });
  if (!uploaded) {
    // The budget's deadline, which began before the first attempt, ends the
    // last wait of the retries: why the chunk did not go up is the last
    // attempt's failure, not that deadline.
    return core::Fail(last_failure ? *last_failure : uploaded.error());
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

void S3LogWriter::ChangedLocked() {
  ++changes_;
  changed_.NotifyAll();
}

void S3LogWriter::QueueConfirmation(int64_t sequence, UploadWorker* on) {
  if (on) {
    {
      core::MutexLock lock(mu_);
      if (confirmations_abandoned_) return;
      if (confirmations_queued_ >= kMaxQueuedConfirmations) {
        confirmation_dropped_ = true;
        lock.Unlock();
        logging::Warn("Completion notification queue full for job " + job_id_ + " step " +
                      Num(step_index_) + " seq " + Num(sequence) + "; dropping notification");
        return;
      }
      ++confirmations_queued_;
    }
    if (on->QueueConfirmation(*this, sequence)) return;
    core::MutexLock lock(mu_);
    --confirmations_queued_;
    ChangedLocked();
  }
  Confirm(sequence, /*queued=*/false);
}

void S3LogWriter::Confirm(int64_t sequence, bool queued) {
  // Once the runner's stop has ended the writer's calls, no more are made.
  const bool stopped = calls_->notify.ctx.Done();
  std::chrono::nanoseconds timeout;
  {
    core::MutexLock lock(mu_);
    if (queued) --confirmations_queued_;
    if (confirmations_abandoned_ || stopped) {
      ChangedLocked();
      return;
    }
    timeout = upload_timeout_;
    confirming_since_ = clock_.Now();
    ChangedLocked();
  }
  core::CancelableContext call = core::WithTimeout(calls_->notify.ctx, timeout);
  core::Status st = client_->CompleteVarnJobStepLogs(call.ctx, step_index_, sequence, false);
  call.cancel();
  // Not repeated: a failed confirmation does not keep the final one back.
  if (!st) {
    logging::Warn("Failed to notify logs:complete for job " + job_id_ + " step " +
                  Num(step_index_) + " seq " + Num(sequence) + ": " + st.error().Message());
  }
  // The last touch of the writer: Close may end it from here on.
  core::MutexLock lock(mu_);
  confirming_since_.reset();
  ChangedLocked();
}

void S3LogWriter::LastPassEnded() {
  core::MutexLock lock(mu_);
  last_pass_ended_ = true;
  ChangedLocked();
}

// --- close ------------------------------------------------------------------------

bool S3LogWriter::FinishUploads() {
  bool on_close;
  bool nothing_waiting;
  {
    core::MutexLock lock(mu_);
    on_close = !worker_ || !asked_worker_;
    nothing_waiting = disk_read_pos_ >= disk_write_pos_;
  }
  if (on_close) {
    while (UploadNextChunk(/*last_pass=*/true, nullptr)) {
    }
    return true;
  }
  // Nothing more can be written, so the last pass would find nothing to do
  // unless the worker is uploading now: the step whose output is all up
  // does not wait for the worker to wake up.
  const bool ended = worker_->EndServing(*this, nothing_waiting);
  core::MutexLock lock(mu_);
  if (ended) last_pass_ended_ = true;
  std::chrono::nanoseconds wait = 2 * upload_timeout_;
  if (wait <= std::chrono::nanoseconds::zero()) wait = kDefaultCompletionWait;
  // Until the worker has let go of the writer: its last pass and every
  // confirmation queued.
  while (!last_pass_ended_ || confirmations_queued_ > 0 || confirming_since_) {
    const uint64_t seen = changes_;
    const bool watched = confirming_since_.has_value() && !confirmations_abandoned_;
    const core::SteadyTime until = watched ? *confirming_since_ + wait : clock_.Now() + kIdleWait;
    const bool changed =
        clock_.WaitUntil(changed_, mu_, until, [&]() REQUIRES(mu_) { return changes_ != seen; });
    if (changed || !watched) continue;
    // The confirmation's client overstays its call's time-out: stop waiting
    // for it and for those after it.
    confirmations_abandoned_ = true;
    const int64_t pending = confirmations_queued_ + 1;
    lock.Unlock();
    logging::Warn("Timed out waiting for completion notifications for job " + job_id_ + " step " +
                  Num(step_index_) + " after " + core::FormatDuration(wait) + " (" + Num(pending) +
                  " pending)");
    calls_->notify.cancel();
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
    // A step that printed nothing has nothing to upload, confirm or remove.
    if (!calls_) return;
    // A loss at the very end is marked too, when there is room for it.
    if (lines_lost_unmarked_ > 0) WriteLossMarkLocked("stderr", FormatLogDate(clock_.WallNow()));
  }

  const bool confirmed_in_time = FinishUploads();

  int64_t last;
  int64_t left;
  bool complete;
  std::chrono::nanoseconds timeout;
  std::chrono::nanoseconds budget;
  {
    core::MutexLock lock(mu_);
    last = sequence_ - 1;
    left = disk_write_pos_ - disk_read_pos_;
    complete =
        !disk_err_ && chunks_given_up_ == 0 && left == 0 && !incomplete_ && !confirmation_dropped_;
    timeout = upload_timeout_;
    budget = upload_retry_config_.max_duration;
  }
  const bool confirm = last >= 1 && complete && confirmed_in_time;
  if (calls_->all.ctx.Done()) {
    const std::string gave_up = "Gave up on the log of job " + job_id_ + " step " +
                                Num(step_index_) + " as the runner stops";
    if (left > 0) {
      logging::Warn(gave_up + ": " + Num(left) + " bytes of it did not go up");
    } else if (confirm) {
      logging::Warn(gave_up + ": it went up, its final confirmation was not sent");
    }
  } else if (left > 0) {
    logging::Warn("The last pass over the log of job " + job_id_ + " step " + Num(step_index_) +
                  " ran out of time: " + Num(left) + " bytes of it did not go up");
  } else if (confirm) {
    // The one call that tells the service the log is whole: the client's
    // retries get the chunk's budget, so one failed or slow reply does not
    // lose it.
    core::CancelableContext call = core::WithTimeout(calls_->all.ctx, std::max(timeout, budget));
    core::Status st = client_->CompleteVarnJobStepLogs(call.ctx, step_index_, last, true);
    call.cancel();
    if (!st) {
      logging::Warn("Failed to notify final logs:complete for job " + job_id_ + " step " +
                    Num(step_index_) + ": " + st.error().Message());
    }
  }
  calls_->notify.cancel();

  core::MutexLock lock(mu_);
  disk_file_.reset();
}

}  // namespace runner::output
