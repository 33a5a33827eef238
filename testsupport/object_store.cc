/*
 * Plays an object store that takes a PUT to any path, chooses a reply and records the upload. A
 * test sets scripted replies, refusals or faults; Answer weighs them in a fixed order for each
 * request and appends to the list that the query methods read. One mutex guards this state, and
 * each new record wakes WaitForUploads. The free helpers turn stored gzip bodies into log lines
 * and check their numbering.
 */
#include "testsupport/object_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/gzip.h"
#include "testsupport/eventually.h"

namespace testsupport {

std::string Gunzip(std::string_view gz) {
  auto data = core::GzipDecompress(gz);
  if (!data) {
    ADD_FAILURE() << "not one complete gzip stream: " << data.error().Message();
    return "";
  }
  return *std::move(data);
}

std::vector<LogLine> SplitLogLines(std::string_view text) {
  std::vector<LogLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A tail without a newline is reported and left out: "a\nb" yields only the first line.
    if (nl == std::string_view::npos) {
      ADD_FAILURE() << "log text does not end in a newline";
      break;
    }
    LogLine line;
    line.raw = std::string(text.substr(start, nl - start));
    try {
      auto j = nlohmann::json::parse(line.raw);
      line.date = j.at("date").get<std::string>();
      line.log = j.at("log").get<std::string>();
      line.stream = j.at("stream").get<std::string>();
    } catch (const std::exception& e) {
      // The line is still returned, with its raw text and the fields read before the error.
      ADD_FAILURE() << "not a log entry: " << line.raw << ": " << e.what();
    }
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  return lines;
}

std::optional<std::string> StoredUpload::Header(std::string_view name) const {
  return runner::httpclient::FindHeader(headers, name);
}

ObjectStore::ObjectStore() : ObjectStore(ObjectStoreOptions{}) {}

ObjectStore::ObjectStore(ObjectStoreOptions options) : options_(options) {
  server_.Handle("PUT", "/{path...}", [this](const HttpRequest& r) { return Answer(r); });
}

HttpReply ObjectStore::SlowDown() {
  return {.status = 503,
          .headers = {{"Content-Type", "application/xml"}},
          .body =
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SlowDown</Code>"
              "<Message>Please reduce your request rate.</Message></Error>"};
}

HttpReply ObjectStore::Expired() {
  return {.status = 403,
          .headers = {{"Content-Type", "application/xml"}},
          .body =
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
              "<Message>Request has expired</Message><X-Amz-Expires>900</X-Amz-Expires>"
              "</Error>"};
}

HttpReply ObjectStore::Answer(const HttpRequest& request) {
  // Without kept bodies the server's own request records are cleared too, so long runs do not pile
  // up memory; bytes_ still counts the sizes.
  if (!options_.keep_bodies) server_.ClearRequests();
  std::lock_guard lock(mu_);
  HttpReply reply;
  // A URL refused once draws no more faults, so a retry with it cannot succeed by a lucky draw.
  const bool refused_before =
      std::find(refused_urls_.begin(), refused_urls_.end(), request.target) != refused_urls_.end();
  Fault fault = Fault::kNone;
  if (faults_ && !refused_before) {
    static constexpr Fault kKinds[] = {Fault::kServerError, Fault::kResetBefore,
                                       Fault::kResetAfter,  Fault::kCutReply,
                                       Fault::kSlowReply,   Fault::kRefusedUrl};
    fault = faults_->Draw(request.path, kKinds);
  }
  bool taken_by_fault = false;
  if (fault == Fault::kRefusedUrl) {
    refused_urls_.push_back(request.target);
    // Raised together with the list, so that this refusal does not use up one planned by
    // RefuseUrls: 1 of 2 refused becomes 2 of 3, and one is still to come.
    ++urls_to_refuse_;
    refusal_ = Expired();
    reply = refusal_;
  } else if (fault == Fault::kServerError) {
    reply = SlowDown();
  } else if (fault == Fault::kResetBefore) {
    reply = HttpReply{.drop = true};
  } else if (fault != Fault::kNone) {
    // The remaining kinds strike after the object is stored: start from a plain success, then let
    // the injector spoil the reply.
    reply = HttpReply{};
    faults_->ApplyAfterEffect(fault, reply);
    taken_by_fault = true;
  } else if (resets_after_taking_ > 0) {
    --resets_after_taking_;
    reply = HttpReply{.drop = true};
    taken_by_fault = true;
  } else if (refused_before || refused_urls_.size() < urls_to_refuse_) {
    // Counts distinct URLs, and each stays refused. With two to refuse, requests a, b, a, c have
    // the first three refused and c answered from the script.
    if (!refused_before) refused_urls_.push_back(request.target);
    reply = refusal_;
  } else {
    // The last reply repeats: 503, 200 answers 503, 200, 200 and so on. Faulted and refused
    // requests do not advance the script.
    reply = replies_[std::min(next_reply_, replies_.size() - 1)];
    ++next_reply_;
  }
  StoredUpload upload;
  upload.path = request.path;
  upload.query = request.query;
  upload.headers = request.headers;
  if (options_.keep_bodies) upload.body = request.body;
  upload.status = reply.drop ? 0 : reply.status;
  // An upload whose reply was dropped after storing has status 0 but is taken, so Objects includes
  // it while Accepted, which goes by status, does not.
  upload.taken = taken_by_fault || (!reply.drop && (reply.status == 200 || reply.status == 204));
  bytes_ += request.body.size();
  uploads_.push_back(std::move(upload));
  // The record is made before the reply is returned, so a waiter can see an upload whose reply is
  // still held by a gate.
  cv_.notify_all();
  return reply;
}

// Returns the number of loss marks, each of which moves the expected number on by its count. With
// prefix "n ", first 1 and last 4, the lines "n 1", "Lines lost here: 2", "n 4" move it 1, 2, 4,
// 5; it must end at last + 1.
int CheckNumberedLog(const std::vector<LogLine>& lines, std::string_view prefix, int first,
                     int last) {
  constexpr std::string_view kLost = "Lines lost here: ";
  int next = first;
  int marks = 0;
  for (const LogLine& line : lines) {
    if (line.log.starts_with(kLost)) {
      next += std::stoi(line.log.substr(kLost.size()));
      ++marks;
      continue;
    }
    const std::string due = std::string(prefix) + std::to_string(next);
    // The number must end the text or be followed by a space, or "n 10" would pass for "n 1".
    if (line.log != due && !line.log.starts_with(due + " ")) {
      ADD_FAILURE() << "a line " << line.log.substr(0, 40) << " where " << due << " was due";
      return marks;
    }
    ++next;
  }
  EXPECT_EQ(next, last + 1) << "the log ends early";
  return marks;
}

void ObjectStore::ResetAfterTaking(size_t n) {
  std::lock_guard lock(mu_);
  resets_after_taking_ = n;
}

void ObjectStore::InjectFaults(FaultPlan plan) {
  std::lock_guard lock(mu_);
  faults_ = std::make_shared<FaultInjector>(plan);
}

std::map<Fault, int> ObjectStore::InjectedFaults() const {
  std::lock_guard lock(mu_);
  return faults_ ? faults_->Counts() : std::map<Fault, int>{};
}

std::map<std::string, StoredUpload> ObjectStore::Objects() const {
  std::lock_guard lock(mu_);
  std::map<std::string, StoredUpload> objects;
  for (const StoredUpload& u : uploads_) {
    // Keyed by path without the query, and a later upload replaces an earlier one, as in a real
    // store.
    if (u.taken) objects[u.path] = u;
  }
  return objects;
}

void ObjectStore::ReplySequence(std::vector<HttpReply> replies) {
  std::lock_guard lock(mu_);
  // The script is never left empty, because Answer indexes with size() - 1.
  replies_ = replies.empty() ? std::vector<HttpReply>{HttpReply{}} : std::move(replies);
  next_reply_ = 0;
}

std::shared_ptr<Gate> ObjectStore::HoldNext() {
  auto gate = std::make_shared<Gate>();
  // Takes no lock here, as ReplySequence locks the same mutex. Uploads after the held one get the
  // default reply.
  ReplySequence({HttpReply{.hold = gate}, HttpReply{}});
  return gate;
}

void ObjectStore::Hang() {
  std::lock_guard lock(mu_);
  // Repeated calls share one gate, so uploads hung earlier and later wait on the same one.
  if (!hang_) hang_ = std::make_shared<Gate>();
  replies_ = {HttpReply{.hold = hang_}};
  next_reply_ = 0;
}

void ObjectStore::RefuseUrls(size_t n, HttpReply reply) {
  std::lock_guard lock(mu_);
  urls_to_refuse_ = n;
  // Forgets the URLs refused so far, so the count of n starts afresh.
  refused_urls_.clear();
  refusal_ = std::move(reply);
}

std::vector<StoredUpload> ObjectStore::Uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::vector<StoredUpload> ObjectStore::Accepted() const {
  std::vector<StoredUpload> accepted;
  // Uploads() returns a copy, so moving out of it leaves the records intact.
  for (StoredUpload& u : Uploads()) {
    if (u.status == 200 || u.status == 204) accepted.push_back(std::move(u));
  }
  return accepted;
}

std::vector<LogLine> ObjectStore::Lines() const {
  std::string all;
  // Joined before splitting, so an entry may run from one upload into the next.
  for (const StoredUpload& u : Accepted()) all += u.Content();
  return SplitLogLines(all);
}

std::vector<std::string> ObjectStore::Logs(std::string_view stream) const {
  std::vector<std::string> logs;
  for (const LogLine& l : Lines()) {
    if (l.stream == stream) logs.push_back(l.log);
  }
  return logs;
}

size_t ObjectStore::UploadCount() const {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

uint64_t ObjectStore::BytesReceived() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

bool ObjectStore::WaitForUploads(size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts refused and dropped uploads too.
  return WaitFor(cv_, lock, timeout, [&] { return uploads_.size() >= n; });
}

}  // namespace testsupport
