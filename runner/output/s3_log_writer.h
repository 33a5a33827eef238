// The step log writer: ships the output of one job step to the job service's
// object store.
//
// Stream writers (S3StreamWriter) turn each complete output line into one
// JSON line and append it to a spill file on disk, so memory stays bounded
// whatever a step prints. A background upload worker cuts the spill file
// into chunks of at most 1 MiB that end at a line end, asks the service for
// a pre-signed URL per chunk, and PUTs the chunk gzip-compressed, retried
// with back-off. A completion notifier confirms each uploaded chunk to the
// service, and a flush ticker makes sure small amounts of output go out at
// least every 30 s. Close drains everything and sends one final confirmation
// only when the whole log arrived: at least one chunk went up, no disk write
// or upload failed at any point, no confirmation was dropped, the notifier
// finished in time and the producer did not mark the output incomplete.
//
// The lock is never held during a service call or an upload, so producers
// are not held up by the network.
//
// Use: an S3LogWriter in a shared_ptr; S3StreamWriter::Create per stream
// before the first write; writes (each stream from one task at a time);
// Close exactly once, after the last write has returned. Close joins every
// background task, so the LogUploadClient must end its calls when their
// context ends. Registered stream writers and their log writer keep each
// other alive until Close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "runner/output/http_uploader.h"
#include "runner/output/log_upload_client.h"
#include "runner/output/spill_file.h"
#include "runner/util/retry.h"

namespace runner::output {

class S3StreamWriter;

// Settings a test changes; the defaults are the production values.
struct S3LogWriterOptions {
  // Period of the flush ticker.
  std::chrono::nanoseconds flush_interval = std::chrono::seconds(30);
  // Time-out of each URL request, upload attempt and confirmation.
  std::chrono::nanoseconds upload_timeout = std::chrono::seconds(30);
  // Where the spill file goes; the system's temporary directory when empty.
  std::filesystem::path temp_dir;
  // Time source of the upload retries; the real clock when null.
  std::shared_ptr<core::Clock> retry_clock;
};

class S3LogWriter {
 public:
  // The largest chunk, in bytes.
  static constexpr int kDefaultBufferSize = 1 << 20;

  S3LogWriter(std::shared_ptr<LogUploadClient> client, std::string job_id, int32_t step_index,
              S3LogWriterOptions options = {});
  // Closes the writer when Close was not called.
  ~S3LogWriter();
  S3LogWriter(const S3LogWriter&) = delete;
  S3LogWriter& operator=(const S3LogWriter&) = delete;

  // Replaces the upload retry settings. A budget shorter than two upload
  // time-outs shortens the time-out to half the budget (1 s below 2 s), so
  // a retry fits in.
  void SetUploadRetryConfig(const util::RetryConfig& config);
  // Meant for use before the first write.
  void SetBufferSize(int size);
  void SetUploader(std::shared_ptr<HttpUploader> uploader);

  // Appends output of `stream` that its producer has already cut into
  // lines: each text is whole lines (ending in a newline) or one piece that
  // is a line by itself. The entries of one call share one time stamp.
  // Refused once Close has begun.
  core::Status WriteLines(std::string_view stream, std::span<const std::string> texts);
  // Wakes the upload worker when output is waiting.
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

  bool closed() const { return closed_.load(); }
  bool context_ended() const { return life_.ctx.Done(); }
  void AddStream(std::shared_ptr<S3StreamWriter> stream);
  // Formats each of `texts` (whole lines, or one piece that is a line by
  // itself) into entries and appends them to the spill file; the entries of
  // one call share one time stamp.
  core::Status FormatAndWrite(std::string_view stream, std::span<const std::string> texts);
  core::Status WriteToDiskLocked(std::string_view entries);
  void SignalUploadLocked();
  std::optional<std::string> ReadChunkFromDiskLocked();

  void UploadWorker();
  void UploadAllPending();
  // Consumes the chunk: it is released once compressed.
  core::Status UploadData(std::string chunk);
  void CompletionNotifier();
  void FlushTicker();
  // Queues a confirmation without waiting; false when the queue is full.
  bool QueueCompletion(int64_t sequence);

  const std::string job_id_;
  const int32_t step_index_;
  const std::chrono::nanoseconds flush_interval_;
  const std::filesystem::path temp_dir_;
  const std::shared_ptr<core::Clock> retry_clock_;
  const std::shared_ptr<LogUploadClient> client_;

  mutable std::mutex mu_;  // guards the fields down to streams_
  int buffer_size_ = kDefaultBufferSize;
  std::unique_ptr<SpillFile> disk_file_;
  int64_t disk_write_pos_ = 0;
  int64_t disk_read_pos_ = 0;
  int64_t sequence_ = 1;
  std::chrono::nanoseconds upload_timeout_;
  std::optional<core::Error> upload_err_;
  bool notify_dropped_ = false;
  bool incomplete_ = false;
  util::RetryConfig upload_retry_config_;
  std::shared_ptr<HttpUploader> uploader_;
  std::vector<std::shared_ptr<S3StreamWriter>> streams_;

  // Ends when Close begins draining: producers and the ticker stop.
  core::CancelableContext life_;
  // Ends the notifier's calls when Close stops waiting for them.
  core::CancelableContext notify_ctx_;

  // Wake-ups of the upload worker: at most one waits.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;
  bool wake_closed_ = false;

  // Sequence numbers of uploaded chunks waiting for their confirmation.
  static constexpr size_t kCompleteQueueCapacity = 256;
  std::mutex complete_mu_;
  std::condition_variable complete_cv_;
  std::deque<int64_t> complete_queue_;
  bool complete_closed_ = false;
  bool complete_done_ = false;

  std::atomic<bool> closed_{false};

  core::Task upload_worker_;
  core::Task flush_ticker_;
  core::Task completion_notifier_;
};

}  // namespace runner::output
