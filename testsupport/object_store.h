// An object-store double for the step log upload, on the loopback test HTTP
// server. It takes PUTs to any path, records each one (path, query, headers,
// body) and answers 200 unless scripted otherwise: any status, a delay past
// the client's time-out, a dropped connection, or no listener at all (Stop).
// Uploaded chunks are gunzipped and split into their JSON lines for
// assertions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/http_server.h"

namespace testsupport {

// The decompressed content of one gzip stream; fails the current test (and
// returns an empty text) when `gz` is not one complete, valid stream.
std::string Gunzip(std::string_view gz);

// One step log entry as uploaded.
struct LogLine {
  std::string date;
  std::string log;
  std::string stream;
  std::string raw;  // the JSON text, without its newline
};

// The entries of a run of JSON lines; fails the current test on a line that
// is not an entry or text that does not end in a newline.
std::vector<LogLine> SplitLogLines(std::string_view text);

// One PUT as the store received it.
struct StoredUpload {
  std::string path;
  std::string query;
  Headers headers;
  std::string body;  // as sent (gzip)
  int status = 0;    // what the store answered (0: dropped)

  std::string Content() const { return Gunzip(body); }
  std::optional<std::string> Header(std::string_view name) const;
};

struct ObjectStoreOptions {
  // Keep the bodies of uploads; a benchmark turns it off to measure the
  // writer's memory rather than the store's.
  bool keep_bodies = true;
};

class ObjectStore {
 public:
  ObjectStore();
  explicit ObjectStore(ObjectStoreOptions options);
  // Stops the server before the records it writes to go.
  ~ObjectStore() { server_.Stop(); }
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // "http://127.0.0.1:<port>"
  std::string Url() const { return server_.Url(); }

  // The replies to the next PUTs, in order; the last one repeats. A reply
  // with `drop` closes the connection without an answer.
  void ReplySequence(std::vector<HttpReply> replies);
  void Reply(HttpReply reply) { ReplySequence({std::move(reply)}); }

  // Every PUT so far, failed ones included, in arrival order.
  std::vector<StoredUpload> Uploads() const;
  // The PUTs answered with 200 or 204.
  std::vector<StoredUpload> Accepted() const;
  // The entries of every accepted upload, in upload order.
  std::vector<LogLine> Lines() const;
  // The texts of the entries of one stream ("stdout", "stderr"), in upload
  // order: the order within a stream is the one a writer must keep.
  std::vector<std::string> Logs(std::string_view stream) const;
  // PUTs received and bytes (compressed) received so far.
  size_t UploadCount() const;
  uint64_t BytesReceived() const;
  // Waits for at least `n` PUTs; false after `timeout`.
  bool WaitForUploads(size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(30)) const;

  // Stops listening: later uploads find no server.
  void Stop() { server_.Stop(); }

 private:
  HttpReply Answer(const HttpRequest& request);

  ObjectStoreOptions options_;
  HttpServer server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<HttpReply> replies_{HttpReply{}};
  size_t next_reply_ = 0;
  std::vector<StoredUpload> uploads_;
  uint64_t bytes_ = 0;
};

}  // namespace testsupport
