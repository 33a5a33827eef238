// An object-store double for the step log upload, on the loopback test HTTP
// server. It takes PUTs to any path, records each one (path, query, headers,
// body) and answers 200 unless scripted otherwise: any status (the store's
// own refusals SlowDown and Expired among them), a delay past the client's
// time-out, a PUT held until the test lets it go or hanging for good, a
// dropped connection, refused URLs, or no listener at all (Stop). Uploaded
// chunks are gunzipped and split into their JSON lines for assertions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/faults.h"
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

// Checks a log of numbered lines, entries whose text is `prefix`, the
// line's number and, when there is more, a blank: every number from
// `first` to `last`, each once and in order, the gaps only where an entry
// "Lines lost here: <n> ..." tells how many lines are missing. Fails the
// current test where not; the number of such entries.
int CheckNumberedLog(const std::vector<LogLine>& lines, std::string_view prefix, int first,
                     int last);

// One PUT as the store received it.
struct StoredUpload {
  std::string path;
  std::string query;
  Headers headers;
  std::string body;  // as sent (gzip)
  int status = 0;    // what the store answered (0: dropped)
  // The store kept it as the object at `path`: answered 200 or 204, or an
  // injected fault came after it took it.
  bool taken = false;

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

  // What a store answers when it sheds load: 503 with the code "SlowDown".
  static HttpReply SlowDown();
  // What it answers to a pre-signed URL past its expiry (or signed with a
  // key it no longer has): 403 "Request has expired".
  static HttpReply Expired();

  // The replies to the next PUTs, in order; the last one repeats. A reply
  // with `drop` closes the connection without an answer.
  void ReplySequence(std::vector<HttpReply> replies);
  void Reply(HttpReply reply) { ReplySequence({std::move(reply)}); }
  // The next PUT is held until the gate returned is released; the PUTs
  // after it get the usual answer.
  std::shared_ptr<Gate> HoldNext();
  // Every PUT from now on is taken and never answered, until the store
  // stops.
  void Hang();
  // The first `n` URLs (path and query) that PUTs come to from now on get
  // `reply` every time; PUTs to other URLs get the reply sequence.
  void RefuseUrls(size_t n, HttpReply reply);
  // The next `n` PUTs are taken, and then their connections close without
  // an answer: a reset after the upload took effect.
  void ResetAfterTaking(size_t n);

  // From now on PUTs get faults drawn from `plan` (before the replies
  // scripted above), each known by its path: a 503 SlowDown or a reset
  // before the store takes it, a reset, a cut or a slow reply after, or its
  // URL refused for good (403, as an expired one).
  void InjectFaults(FaultPlan plan);
  std::map<Fault, int> InjectedFaults() const;

  // Every PUT so far, failed ones included, in arrival order.
  std::vector<StoredUpload> Uploads() const;
  // The PUTs answered with 200 or 204.
  std::vector<StoredUpload> Accepted() const;
  // The entries of every accepted upload, in upload order.
  std::vector<LogLine> Lines() const;
  // The texts of the entries of one stream ("stdout", "stderr"), in upload
  // order: the order within a stream is the one a writer must keep.
  std::vector<std::string> Logs(std::string_view stream) const;
  // What the store holds: the last upload it took at each path, as an
  // object store keeps one object per key.
  std::map<std::string, StoredUpload> Objects() const;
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
  size_t urls_to_refuse_ = 0;
  size_t resets_after_taking_ = 0;
  std::vector<std::string> refused_urls_;
  HttpReply refusal_;
  // The gate of Hang, never released.
  std::shared_ptr<Gate> hang_;
  std::vector<StoredUpload> uploads_;
  std::shared_ptr<FaultInjector> faults_;
  uint64_t bytes_ = 0;
};

}  // namespace testsupport
