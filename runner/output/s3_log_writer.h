// The step log writer: ships the output of one job step to the job service's
// object store.
//
// Producers hand it whole output lines (through StepOutput, or an
// S3StreamWriter per stream); each line becomes one JSON line appended to a
// spill file on disk, so memory stays bounded whatever a step prints. The
// job's UploadWorker cuts the spill file into chunks of at most 1 MiB that
// end at a line end and, chunk by chunk in sequence, asks the service for a
// pre-signed URL and PUTs the chunk gzip-compressed (the two retried
// together with back-off within the chunk's budget: asking again for the
// same sequence only hands out a new URL; the first URL request is in
// flight while the chunk is compressed), and has it confirmed to the
// service on the worker's confirmation thread, in the order the chunks went
// up, while the next chunk goes up. It does so as soon
// as a full chunk waits, when Flush asks, at least every flush interval
// (30 s) while output waits, and at Close until everything went up. A chunk
// that fails waits for the next pass; in Close's last pass, which has no
// next one, it is given up and the rest still goes up after it, as long as
// the pass's budget lasts. Close waits for the confirmations and then sends
// one final confirmation when the whole log arrived, whatever failed on the
// way: at least one chunk went up, every chunk went up (none given up,
// nothing left), no disk write failed, every confirmation was queued
// (at most kMaxQueuedConfirmations wait) and answered in time and the
// producer did not mark the output incomplete. The final confirmation, the
// one call that says the log is whole, gets the chunk's budget for the
// client's retries.
//
// What went up (or was given up) gives its space in the spill file back,
// which keeps its offsets, so a log far larger than the disk's free space
// goes through while the uploads keep up. Lines the disk cannot take all
// the same are lost; the log gets one entry where they are missing saying
// how many, and the step's producer one failure to warn about.
//
// A chunk whose pre-signed URL the store refuses for good (a 4xx answer
// other than 408 and 429: expired, or signed with a key the store no longer
// has) goes up on a fresh URL for the same sequence, asked for at once and
// within the chunk's budget, up to kMaxFreshUrls times; other failures
// retry the same URL.
//
// Close's wait is bounded by the calls it waits for: each chunk by its retry
// budget, the last pass by the retry budget renewed by every chunk that
// went up, each confirmation by its time-out, and all of them by the
// writer's stop context (the runner's stop grace), whose end ends every
// call of the writer: what had not gone up by then is given up, and Close
// says so. A confirmation still without
// an answer twice its time-out after it began (a client that does not end
// its call when the call's context ends) ends the wait for confirmations:
// Close says so, ends the calls still out, and the chunks after it go up
// without one. Close still returns only once the worker has let go of the
// writer.
//
// Without a worker nothing goes up before Close, which then does all of it
// on its caller's thread: for a one-off log such as an error report. A
// writer that has had no output costs its worker nothing: it is served
// from its first output on.
//
// The lock is never held during a service call or an upload, so producers
// are not held up by the network.
//
// Use: an S3LogWriter (its worker, when given, outlives it);
// S3StreamWriter::Create per stream before the first write; writes (each
// stream from one task at a time); Close exactly once, after the last write
// has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "runner/output/chunk.h"
#include "runner/output/http_uploader.h"
#include "runner/output/log_upload_client.h"
#include "runner/output/spill_file.h"
#include "runner/output/upload_worker.h"
#include "runner/util/retry.h"

namespace runner::output {

class S3StreamWriter;

// Settings a test changes; the defaults are the production values.
struct S3LogWriterOptions {
  // The largest chunk, in bytes (at least 1).
  int buffer_size = 1 << 20;
  // At most this long between uploads of waiting output.
  std::chrono::nanoseconds flush_interval = std::chrono::seconds(30);
  // Time-out of each URL request, upload attempt and confirmation.
  std::chrono::nanoseconds upload_timeout = std::chrono::seconds(30);
  // Where the spill file goes; the system's temporary directory when empty.
  std::filesystem::path temp_dir;
  // The PUT of each chunk; a DefaultHttpUploader when null.
  std::shared_ptr<HttpUploader> uploader;
  // When it ends, every call of the writer ends (URL requests, uploads,
  // confirmations, the final one) and nothing more goes up: the runner's
  // stop grace. Until then the calls keep their own time-outs on the
  // writer's clock.
  core::Context stop = core::Context::Background();
};

// How many fresh URLs one chunk may ask for after the store refused its URL.
inline constexpr int kMaxFreshUrls = 3;
// How many confirmations of a writer wait for their turn at most; one more
// is dropped, and the log is not confirmed final.
inline constexpr int64_t kMaxQueuedConfirmations = 256;

class S3LogWriter {
 public:
  // Step `step_index` of job `job_id`, uploaded on `worker` (see above for
  // a null one). `clock` is the time of everything the writer does: the
  // entries' time stamps, the flush interval, call time-outs, retry
  // back-off and Close's wait; a worker given to the writer runs on the
  // same clock. It must outlive the writer.
  S3LogWriter(core::Clock& clock, std::shared_ptr<LogUploadClient> client, std::string job_id,
              int32_t step_index, UploadWorker* worker, S3LogWriterOptions options = {});
  // Closes the writer when Close was not called.
  ~S3LogWriter();
  S3LogWriter(const S3LogWriter&) = delete;
  S3LogWriter& operator=(const S3LogWriter&) = delete;

  // Replaces the upload retry settings. A budget shorter than two upload
  // time-outs shortens the time-out to half the budget (1 s below 2 s), so
  // a retry fits in.
  void SetUploadRetryConfig(const util::RetryConfig& config);

  // Appends output of `stream` that its producer has already cut into
  // lines: each text is whole lines (ending in a newline) or one piece that
  // is a line by itself. The entries of one call share one time stamp.
  // Refused ("writer is closed") once Close has flushed the streams. Lines
  // the disk cannot take are lost; only the first such write of the writer
  // fails ("failed to buffer to disk"), for its caller to warn about once,
  // and the next write with room puts one entry where they are missing
  // saying how many.
  core::Status WriteLines(std::string_view stream, std::span<const std::string_view> texts);
  // Has waiting output uploaded now.
  void Flush();
  // The step's output did not all reach the writer (its source broke off):
  // Close then sends no final confirmation, whatever went up.
  void MarkIncomplete();
  // Drains, confirms and releases; see the top of this file. Everything
  // that goes wrong is logged. A second call does nothing.
  void Close();

  // The time-out of each URL request, upload attempt and confirmation.
  std::chrono::nanoseconds upload_timeout() const;
  const std::string& job_id() const { return job_id_; }
  int32_t step_index() const { return step_index_; }

 private:
  friend class S3StreamWriter;
  friend class UploadWorker;

  bool closed() const { return closed_.load(); }
  void AddStream(const std::shared_ptr<S3StreamWriter>& stream) EXCLUDES(mu_);
  // Writes `entries` at `offset` of the spill file, which it makes first
  // when there is none yet.
  core::Status WriteToDiskLocked(std::string_view entries, int64_t offset) REQUIRES(mu_);
  // One entry of `stream` saying how many lines the disk lost since the
  // last such entry, when there are any and there is room for it.
  void WriteLossMarkLocked(std::string_view stream, std::string_view date) REQUIRES(mu_);
  // Gives back the spill file's space of what went up (or was given up):
  // the file keeps its offsets, so the rest of the log reads as before.
  void GiveBackUploadedLocked() REQUIRES(mu_);
  // Whether the worker should upload now. It is woken after mu_ is
  // released: the worker calls into this writer with its own lock released,
  // and its lock is never taken under ours, so the two never nest.
  bool UploadDueLocked() const REQUIRES(mu_);
  // The next chunk into chunk_; false when there is none or it could not
  // be read (which is logged).
  bool ReadChunkFromDiskLocked() REQUIRES(mu_);

  // The upload side, on the worker's upload thread (`on`, whose other
  // threads confirm the chunk and make its URL request) or on Close's
  // (null). Uploads the next chunk and has it confirmed; true when more
  // output is waiting, false when none is or the chunk failed (which is
  // logged). In the `last_pass` a failed chunk is given up and the pass
  // goes on with the next, as long as the pass's budget lasts: the retry
  // budget, renewed by each chunk that goes up.
  bool UploadNextChunk(bool last_pass, UploadWorker* on) EXCLUDES(mu_);
  // The last pass is over and the worker has let go of the writer.
  void LastPassEnded() EXCLUDES(mu_);

  // The chunk's URL requests, compression and upload, retried together
  // within the retry budget, cut to `deadline` when given; its sequence
  // number. On a worker the first URL request is in flight while the chunk
  // is compressed.
  core::Result<int64_t> UploadData(std::string_view chunk, std::optional<core::SteadyTime> deadline,
                                   UploadWorker* on) EXCLUDES(mu_);
  // One URL request for chunk `sequence`, under `budget`.
  core::Result<std::string> RequestUrl(const core::Context& budget, int64_t sequence,
                                       std::chrono::nanoseconds timeout);
  // Chunk `sequence` went up: its confirmation goes to the worker's
  // confirmation thread, or is made here without one.
  void QueueConfirmation(int64_t sequence, UploadWorker* on) EXCLUDES(mu_);
  // The confirmation thread's side: a queued confirmation's turn.
  void ConfirmQueued(int64_t sequence) EXCLUDES(mu_) { Confirm(sequence, /*queued=*/true); }
  void Confirm(int64_t sequence, bool queued) EXCLUDES(mu_);
  // Signals a change of what FinishUploads waits for.
  void ChangedLocked() REQUIRES(mu_);
  // Every chunk up, or the first failure, and every confirmation made;
  // false when a confirmation went unanswered too long.
  bool FinishUploads() EXCLUDES(mu_);

  const std::string job_id_;
  const int32_t step_index_;
  const int buffer_size_;
  const std::chrono::nanoseconds flush_interval_;
  const std::filesystem::path temp_dir_;
  // The option's, or a DefaultHttpUploader made at the first output.
  std::shared_ptr<HttpUploader> uploader_;
  core::Clock& clock_;
  const std::shared_ptr<LogUploadClient> client_;
  UploadWorker* const worker_;

  mutable core::Mutex mu_;
  std::unique_ptr<SpillFile> disk_file_ GUARDED_BY(mu_);
  // The entries of the texts being written, a batch at a time: kept from
  // one write to the next, so a stream of writes allocates nothing.
  std::string entries_ GUARDED_BY(mu_);
  int64_t disk_write_pos_ GUARDED_BY(mu_) = 0;
  int64_t disk_read_pos_ GUARDED_BY(mu_) = 0;
  int64_t sequence_ GUARDED_BY(mu_) = 1;
  std::chrono::nanoseconds upload_timeout_ GUARDED_BY(mu_);
  // What keeps the log from being whole: a failed spill-file write, chunks
  // the last pass gave up.
  std::optional<core::Error> disk_err_ GUARDED_BY(mu_);
  int64_t chunks_given_up_ GUARDED_BY(mu_) = 0;
  // Lines the disk lost that no entry of the log tells of yet.
  int64_t lines_lost_unmarked_ GUARDED_BY(mu_) = 0;
  // The spill file's space before this offset is given back, unless the
  // file system could not.
  int64_t punched_to_ GUARDED_BY(mu_) = 0;
  bool punch_failed_ GUARDED_BY(mu_) = false;
  // When the last pass's budget ends; set by its first chunk.
  std::optional<core::SteadyTime> last_pass_until_ GUARDED_BY(mu_);
  bool incomplete_ GUARDED_BY(mu_) = false;
  util::RetryConfig upload_retry_config_ GUARDED_BY(mu_);
  std::vector<std::weak_ptr<S3StreamWriter>> streams_ GUARDED_BY(mu_);
  // False once Close has flushed the streams: producers are refused.
  bool accepting_ GUARDED_BY(mu_) = true;
  // The writer's first output asked the worker to serve it.
  bool asked_worker_ GUARDED_BY(mu_) = false;
  // Confirmations queued on the worker and not begun yet.
  int64_t confirmations_queued_ GUARDED_BY(mu_) = 0;
  // A confirmation was dropped as the queue was full.
  bool confirmation_dropped_ GUARDED_BY(mu_) = false;
  // When the confirmation in flight began.
  std::optional<core::SteadyTime> confirming_since_ GUARDED_BY(mu_);
  // Close stopped waiting for confirmations; later chunks get none.
  bool confirmations_abandoned_ GUARDED_BY(mu_) = false;
  bool last_pass_ended_ GUARDED_BY(mu_) = false;
  // Counts the changes changed_ signals: of the four fields above and of
  // confirmations_queued_.
  uint64_t changes_ GUARDED_BY(mu_) = 0;
  core::CondVar changed_;

  // The upload side's own (one pass at a time uses them, the worker's or
  // Close's without a worker), kept from chunk to chunk: the chunk as read
  // from the spill file, and the compressor with the compressed chunk.
  std::string chunk_;
  ChunkCompressor compressor_;

  struct Calls {
    Calls(core::Clock& clock, const core::Context& stop)
        : all(core::WithCancel(core::Context::Background(clock))),
          on_stop(stop.OnDone(all.cancel)),
          notify(core::WithCancel(all.ctx)) {}
    // Every call of the writer: ended by the stop context.
    core::CancelableContext all;
    core::DoneRegistration on_stop;
    // The confirmations' calls; ended when Close stops waiting for them.
    core::CancelableContext notify;
  };
  // What a writer that has had no output does not need: made under mu_ at
  // its first output, before the upload side is told of it (which reads
  // them from then on, as Close does), and never changed again.
  void MakeCallsLocked() REQUIRES(mu_);
  const core::Context stop_;
  std::unique_ptr<Calls> calls_;

  std::atomic<bool> closed_{false};
};

}  // namespace runner::output
