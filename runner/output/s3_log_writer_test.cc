#include "runner/output/s3_log_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "core/sync.h"
#include "runner/output/line_buffer.h"
#include "runner/output/log_entry.h"
#include "runner/output/log_writer.h"
#include "runner/output/multi_writer.h"
#include "runner/output/s3_stream_writer.h"
#include "runner/output/step_output.h"
#include "runner/output/upload_worker.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fake_log_upload_client.h"
#include "testsupport/log_capture.h"
#include "testsupport/object_store.h"
#include "testsupport/small_filesystem.h"
#include "testsupport/temp_dir.h"

namespace runner::output {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using testsupport::FakeLogUploadClient;
using Call = FakeLogUploadClient::CompleteCall;

constexpr size_t kMiB = 1 << 20;

// The text of a "stdout" line whose entry, newline included, is `size` bytes.
std::string LineWithEntrySize(size_t size, std::string_view stream = "stdout") {
  std::string empty;
  AppendLogEntry(empty, "2024-01-01T00:00:00.000Z", "", stream);
  return std::string(size - empty.size(), 'x');
}

std::vector<int64_t> StartSequences(const FakeLogUploadClient& client) {
  std::vector<int64_t> seqs;
  for (const auto& s : client.Starts()) seqs.push_back(s.sequence);
  return seqs;
}

// Writers on one worker and a fake clock, as an executor's steps: the time
// moves only when a test moves it.
class S3LogWriterTest : public ::testing::Test {
 protected:
  // Waits for a log line holding `needle`; false after a generous time.
  bool WaitForLog(const std::string& needle) const {
    return testsupport::Eventually([&] { return log_.Count(needle) > 0; });
  }
  S3LogWriterTest()
      : spill_dir_(tmp_.path() / "tmp"),
        client_(std::make_shared<FakeLogUploadClient>(store_.Url())) {
    fs::create_directories(spill_dir_);
  }

  S3LogWriterOptions Options() {
    S3LogWriterOptions o;
    o.flush_interval = 1h;  // only the tests of the interval want ticks
    o.upload_timeout = 10s;
    o.temp_dir = spill_dir_;
    return o;
  }
  std::unique_ptr<S3LogWriter> MakeWriter(std::string job = "job-1", int32_t step = 0) {
    return std::make_unique<S3LogWriter>(clock_, client_, std::move(job), step, worker_.get(),
                                         Options());
  }
  std::unique_ptr<S3LogWriter> MakeWriter(S3LogWriterOptions options,
                                          std::shared_ptr<FakeLogUploadClient> client,
                                          int32_t step = 0) {
    return std::make_unique<S3LogWriter>(clock_, std::move(client), "job-1", step, worker_.get(),
                                         std::move(options));
  }
  // A writer of one-entry chunks given `chunks` of them while the client
  // holds every confirmation it gets, once the first is out.
  std::unique_ptr<S3LogWriter> ChunksWhileConfirmationsAreHeld(int chunks) {
    client_->SetHoldCompletions(FakeLogUploadClient::Hold::kUntilReleased);
    auto opts = Options();
    opts.buffer_size = 100;
    auto w = MakeWriter(opts, client_);
    std::string text;
    for (int i = 0; i < chunks; ++i) text += LineWithEntrySize(100) + "\n";  // one chunk each
    Put(*w, text);
    EXPECT_TRUE(client_->WaitForCompletions(1));
    return w;
  }
  // A step's output as the native executor builds it (the job's worker,
  // the log options), its log writer the fixture's.
  std::unique_ptr<StepOutput> MakeOutput(S3LogWriterOptions options) {
    return std::make_unique<StepOutput>(clock_, client_, worker_.get(), "job-1", 0,
                                        StepOutputOptions{.log = std::move(options)});
  }
  // Hands `text` to `w` as a step's output does once it has cut the stream
  // into lines: whole lines, or one piece that is a line by itself.
  static void Put(S3LogWriter& w, std::string text, std::string_view stream = "stdout") {
    const std::string_view view = text;
    EXPECT_TRUE(w.WriteLines(stream, std::span(&view, 1)).has_value());
  }
  // The spill files this process holds open, by the name each was made
  // under, with the descriptor's path: a spill file has no name in its
  // directory while it is used.
  std::vector<std::pair<fs::path, fs::path>> OpenSpillFiles() const {
    std::vector<std::pair<fs::path, fs::path>> out;
    const std::string deleted = " (deleted)";
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      std::string target = fs::read_symlink(e.path(), ec).string();
      if (ec || !target.starts_with(spill_dir_.string() + "/") || !target.ends_with(deleted)) {
        continue;
      }
      out.emplace_back(target.substr(0, target.size() - deleted.size()), e.path());
    }
    return out;
  }
  std::vector<fs::path> SpillFiles() const {
    EXPECT_TRUE(fs::is_empty(spill_dir_)) << "a spill file has a name";
    std::vector<fs::path> out;
    for (const auto& [name, fd] : OpenSpillFiles()) out.push_back(name);
    return out;
  }
  // A short budget: a failing upload gives up after a few retries, whose
  // waits pass at once on the fake clock.
  static util::RetryConfig ShortBudget() {
    util::RetryConfig c = util::kDefaultUploadRetryConfig;
    c.max_duration = 3s;
    return c;
  }

  testsupport::FakeClock clock_;
  testsupport::LogCapture log_{logging::Level::kDebug};
  testsupport::TempDir tmp_;
  fs::path spill_dir_;
  testsupport::ObjectStore store_;
  std::shared_ptr<FakeLogUploadClient> client_;
  std::unique_ptr<UploadWorker> worker_ = UploadWorker::Start(clock_).value();
};

// The two ways output reaches a step log writer: a step's output as the
// executors build it, and a stream writer per stream registered with the
// writer itself.
enum class Way { kStepOutput, kStreamWriters };

// One step's output on its way in, by either way; Close closes the writer.
struct Producer {
  std::unique_ptr<StepOutput> output;
  std::unique_ptr<S3LogWriter> writer;
  std::shared_ptr<S3StreamWriter> out;
  std::shared_ptr<S3StreamWriter> err;

  Writer& Stdout() { return output ? output->Stdout() : *out; }
  Writer& Stderr() { return output ? output->Stderr() : *err; }
  void Close() { output ? output->Close() : writer->Close(); }
};

class S3LogWriterWayTest : public S3LogWriterTest, public ::testing::WithParamInterface<Way> {
 protected:
  Producer MakeProducer(S3LogWriterOptions options) {
    Producer p;
    if (GetParam() == Way::kStepOutput) {
      p.output = MakeOutput(std::move(options));
    } else {
      p.writer = MakeWriter(std::move(options), client_);
      p.out = S3StreamWriter::Create(*p.writer, "stdout");
      p.err = S3StreamWriter::Create(*p.writer, "stderr");
    }
    return p;
  }
};

INSTANTIATE_TEST_SUITE_P(Ways, S3LogWriterWayTest,
                         ::testing::Values(Way::kStepOutput, Way::kStreamWriters),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           return info.param == Way::kStepOutput ? "StepOutput" : "StreamWriters";
                         });

TEST_P(S3LogWriterWayTest, LinesOfEachStreamBecomeEntries) {
  Producer p = MakeProducer(Options());
  WriteResult r = p.Stdout().Write("a\nb\n");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.count, 4u);
  clock_.Advance(1500ms);
  p.Stderr().Write("a\n\nb");
  p.Stderr().Flush();
  p.Stdout().Write("tail without newline");  // handed on at Close
  p.Close();

  std::vector<testsupport::LogLine> lines = store_.Lines();
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back(l.stream + ":" + l.log);
  EXPECT_THAT(got, ElementsAre("stdout:a", "stdout:b", "stderr:a", "stderr:", "stderr:b",
                               "stdout:tail without newline"));
  for (const auto& l : lines) {
    EXPECT_THAT(
        l.raw,
        MatchesRegex("\\{\"date\":\"[^\"]+\",\"log\":\"[^\"]*\",\"stream\":\"std(out|err)\"\\}"));
  }
  // The writer's clock at each write, one time stamp per write.
  std::vector<std::string> dates;
  for (const auto& l : lines) dates.push_back(l.date);
  EXPECT_THAT(dates, ElementsAre("2024-03-07T14:03:09.000Z", "2024-03-07T14:03:09.000Z",
                                 "2024-03-07T14:03:10.500Z", "2024-03-07T14:03:10.500Z",
                                 "2024-03-07T14:03:10.500Z", "2024-03-07T14:03:10.500Z"));

  std::vector<testsupport::StoredUpload> uploads = store_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path, "/logs/step-0/1.jsonl.gz");
  EXPECT_THAT(uploads[0].query, HasSubstr(FakeLogUploadClient::kSecret));
  EXPECT_EQ(uploads[0].Header("Content-Type"), "application/gzip");
  EXPECT_EQ(uploads[0].Header("Content-Encoding"), "gzip");
  EXPECT_THAT(StartSequences(*client_), ElementsAre(1));
  EXPECT_THAT(client_->Completions(), ElementsAre(Call{0, 1, false}, Call{0, 1, true}));
  EXPECT_THAT(SpillFiles(), IsEmpty());
}

// A step that never ends its line (a progress bar redrawn with "\r") must
// not make the runner hold all of it until the step ends.
TEST_F(S3LogWriterTest, ALineThatNeverEndsGoesOutInPiecesAsItGrows) {
  auto output = MakeOutput(Options());
  std::string line;
  while (line.size() < 300 * 1024) line += "\r[=====>   ] 57% \xE2\x82\xAC";
  for (size_t at = 0; at < line.size(); at += 1000) {
    output->Stdout().Write(std::string_view(line).substr(at, 1000));
  }
  EXPECT_EQ(SpillFiles().size(), 1u);  // pieces were formed before the end
  output->Close();

  std::string joined;
  std::vector<testsupport::LogLine> lines = store_.Lines();
  for (const auto& l : lines) {
    EXPECT_LE(l.log.size(), LineBuffer::kMaxPartialLine);
    joined += l.log;
  }
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(joined, line);  // no byte lost, no character replaced
}

TEST_F(S3LogWriterTest, NoEntryUntilTheLineEnds) {
  auto output = MakeOutput(Options());
  output->Stdout().Write("ab");
  EXPECT_THAT(SpillFiles(), IsEmpty());  // nothing formed yet, so nothing on disk
  output->Stdout().Write("c\n");
  ASSERT_EQ(SpillFiles().size(), 1u);
  output->Close();
  std::vector<testsupport::LogLine> lines = store_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].log, "abc");
}

TEST_F(S3LogWriterTest, EntryLongerThanAChunkIsCutIntoWholeChunks) {
  auto w = MakeWriter();
  std::string line = LineWithEntrySize(3 * kMiB);
  Put(*w, line + "\n");
  w->Close();

  std::vector<testsupport::StoredUpload> uploads = store_.Accepted();
  ASSERT_EQ(uploads.size(), 3u);
  std::string all;
  for (const auto& u : uploads) {
    std::string content = u.Content();
    EXPECT_EQ(content.size(), kMiB);
    all += content;
  }
  std::vector<testsupport::LogLine> lines = testsupport::SplitLogLines(all);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].log, line);
  EXPECT_THAT(StartSequences(*client_), ElementsAre(1, 2, 3));
  EXPECT_THAT(client_->Completions(), ElementsAre(Call{0, 1, false}, Call{0, 2, false},
                                                  Call{0, 3, false}, Call{0, 3, true}));
}

TEST_F(S3LogWriterTest, ChunkEndsAfterTheLastWholeEntry) {
  auto w = MakeWriter();
  std::string text;
  const size_t entries = 3 * kMiB / 2 / 1000;  // 1.5 MiB of 1000-byte entries
  for (size_t i = 0; i < entries; ++i) text += LineWithEntrySize(1000) + "\n";
  Put(*w, text);
  w->Close();

  std::vector<testsupport::StoredUpload> uploads = store_.Accepted();
  ASSERT_EQ(uploads.size(), 2u);
  std::string first = uploads[0].Content();
  std::string second = uploads[1].Content();
  EXPECT_EQ(first.size(), kMiB / 1000 * 1000);
  EXPECT_EQ(first.size() + second.size(), entries * 1000);
  EXPECT_EQ(testsupport::SplitLogLines(first).size(), kMiB / 1000);
  EXPECT_EQ(testsupport::SplitLogLines(second).size(), entries - kMiB / 1000);
}

// Both writers on the one worker: the one that must wait was served first,
// so had it been woken, its chunk would have gone up first.
TEST_F(S3LogWriterTest, AFullChunkWakesTheWorkerOneByteLessWaitsForAFlush) {
  auto almost = MakeWriter("job-1", 1);
  auto full = MakeWriter("job-1", 2);
  Put(*almost, LineWithEntrySize(kMiB - 1) + "\n");
  Put(*full, LineWithEntrySize(kMiB) + "\n");
  ASSERT_TRUE(store_.WaitForUploads(1));  // no flush, no close, no tick
  EXPECT_EQ(store_.Accepted().at(0).path, "/logs/step-2/1.jsonl.gz");
  EXPECT_EQ(store_.Accepted().at(0).Content().size(), kMiB);
  almost->Flush();
  ASSERT_TRUE(store_.WaitForUploads(2));
  EXPECT_EQ(store_.Accepted().at(1).path, "/logs/step-1/1.jsonl.gz");
  EXPECT_EQ(store_.Accepted().at(1).Content().size(), kMiB - 1);
  full->Close();
  almost->Close();
  EXPECT_EQ(client_->Starts().size(), 2u);
}

TEST_F(S3LogWriterTest, OnlyStatus200And204CountAsUploaded) {
  struct Case {
    int status;
    bool uploaded;
  };
  for (Case c :
       {Case{200, true}, Case{204, true}, Case{201, false}, Case{403, false}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    auto client = std::make_shared<FakeLogUploadClient>(store_.Url());
    store_.Reply({.status = c.status, .body = "store says " + std::to_string(c.status)});
    auto w = MakeWriter(Options(), client, 4);
    w->SetUploadRetryConfig(ShortBudget());
    Put(*w, "hello\n");
    w->Close();
    if (c.uploaded) {
      EXPECT_THAT(client->Completions(), ElementsAre(Call{4, 1, false}, Call{4, 1, true}));
    } else {
      EXPECT_THAT(client->Completions(), IsEmpty());
      EXPECT_GE(log_.Count("Failed to upload logs for job job-1 step 4: failed to upload to S3: "
                           "upload failed with status " +
                           std::to_string(c.status) + ": store says " + std::to_string(c.status)),
                1);
    }
    EXPECT_THAT(SpillFiles(), IsEmpty());
  }
}

TEST_F(S3LogWriterTest, TransportErrorsNameNoUrl) {
  store_.Stop();
  auto w = MakeWriter();
  w->SetUploadRetryConfig(ShortBudget());
  Put(*w, "hello\n");
  w->Close();
  EXPECT_THAT(client_->Completions(), IsEmpty());
  std::string text = log_.Text();
  EXPECT_THAT(text, HasSubstr("Failed to upload logs for job job-1 step 0: failed to upload to S3: "
                              "Put [redacted]: "));
  EXPECT_THAT(text, Not(HasSubstr("upload failed: ")));
  EXPECT_THAT(text, Not(HasSubstr(FakeLogUploadClient::kSecret)));
  EXPECT_THAT(text, Not(HasSubstr("X-Amz")));
  EXPECT_THAT(text, Not(HasSubstr("/logs/step-0")));
}

TEST_F(S3LogWriterTest, AttemptThatOutlivesItsTimeOutIsRetried) {
  auto opts = Options();
  opts.upload_timeout = 2s;
  auto w = MakeWriter(opts, client_);
  store_.ReplySequence({{.delay = 60s}, {.status = 200}});
  Put(*w, "slow\n");
  w->Flush();
  ASSERT_TRUE(store_.WaitForUploads(1));  // the store sits on the first attempt
  clock_.Advance(2s);
  ASSERT_TRUE(store_.WaitForUploads(2));
  w->Close();
  ASSERT_EQ(store_.UploadCount(), 2u);
  EXPECT_EQ(testsupport::SplitLogLines(store_.Uploads()[1].Content()).at(0).log, "slow");
  EXPECT_EQ(log_.Count("Operation 'upload logs job job-1 step 0 seq 1' failed (attempt 1"), 1);
  EXPECT_THAT(client_->Completions(), ElementsAre(Call{0, 1, false}, Call{0, 1, true}));
}

// A store that refuses the URL itself (4xx other than 408 and 429): the
// chunk asks for a fresh URL for the same sequence at once, without the
// back-off of a retry; other failures retry the same URL after it.
TEST_F(S3LogWriterTest, ARefusedUrlIsReplacedByAFreshOneOtherFailuresRetryIt) {
  struct Case {
    testsupport::HttpReply refusal;
    bool fresh_url;
  };
  const Case cases[] = {
      {testsupport::ObjectStore::Expired(), true},
      {{.status = 400, .body = "<Error><Code>AuthorizationQueryParametersError</Code></Error>"},
       true},
      {{.status = 404, .body = "<Error><Code>NoSuchBucket</Code></Error>"}, true},
      {{.status = 408, .body = "<Error><Code>RequestTimeout</Code></Error>"}, false},
      {{.status = 429, .body = "too many requests"}, false},
      {testsupport::ObjectStore::SlowDown(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.status);
    testsupport::FakeClock clock;
    auto client = std::make_shared<FakeLogUploadClient>(store_.Url());
    store_.ReplySequence({c.refusal, {}});
    auto opts = Options();
    S3LogWriter w(clock, client, "job-1", 0, nullptr, opts);
    Put(w, "a\nb\n");
    const size_t before = store_.UploadCount();
    w.Close();

    std::vector<testsupport::StoredUpload> uploads = store_.Uploads();
    ASSERT_EQ(uploads.size(), before + 2);
    EXPECT_EQ(uploads[before].status, c.refusal.status);
    EXPECT_EQ(uploads[before + 1].status, 200);
    EXPECT_EQ(uploads[before].path, uploads[before + 1].path);
    EXPECT_EQ(uploads[before].query != uploads[before + 1].query, c.fresh_url);
    const std::vector<int64_t> asked =
        c.fresh_url ? std::vector<int64_t>{1, 1} : std::vector<int64_t>{1};
    EXPECT_EQ(StartSequences(*client), asked);
    EXPECT_EQ(clock.Sleeps().size(), c.fresh_url ? 0u : 1u);
    EXPECT_EQ(testsupport::SplitLogLines(uploads[before + 1].Content()).size(), 2u);
    EXPECT_THAT(client->Completions(), ElementsAre(Call{0, 1, false}, Call{0, 1, true}));
  }
}

// A store that refuses every URL: a few fresh ones, then the chunk fails at
// once instead of trying them for the rest of its budget; a fresh URL the
// service fails to hand out is asked for again like any URL request.
TEST_F(S3LogWriterTest, AChunkAsksForAFewFreshUrlsAtMost) {
  struct Case {
    std::string name;
    bool fresh_url_refused;  // by the service, on the second request
    size_t starts;
    size_t puts;
    std::string error;
  };
  const Case cases[] = {
      {"every URL refused by the store", false, 1 + kMaxFreshUrls, 1 + kMaxFreshUrls,
       "failed to upload to S3: upload failed with status 403: "},
      // Asked for again after a back-off, then refused by the store again.
      {"the fresh URL refused by the service once", true, 2 + kMaxFreshUrls, 1 + kMaxFreshUrls,
       "failed to upload to S3: upload failed with status 403: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    testsupport::FakeClock clock;
    auto client = std::make_shared<FakeLogUploadClient>(store_.Url());
    if (c.fresh_url_refused) {
      client->ScriptStart(1, FakeLogUploadClient::StartOutcome::kUrl);
      client->ScriptStart(1, FakeLogUploadClient::StartOutcome::kError);
    }
    store_.Reply(testsupport::ObjectStore::Expired());
    auto opts = Options();
    S3LogWriter w(clock, client, "job-1", 0, nullptr, opts);
    Put(w, "a\n");
    const size_t before = store_.UploadCount();
    w.Close();

    EXPECT_EQ(client->Starts().size(), c.starts);
    EXPECT_EQ(store_.UploadCount() - before, c.puts);
    // No retry of a refused URL, only of the failed URL request.
    EXPECT_EQ(clock.Sleeps().size(), c.fresh_url_refused ? 1u : 0u);
    EXPECT_EQ(log.Count("Failed to upload logs for job job-1 step 0: " + c.error), 1) << log.Text();
    EXPECT_EQ(log.Count("The object store refused the upload URL of log chunk 1 for job job-1 "
                        "step 0 (upload failed with status 403: "),
              kMaxFreshUrls);
    EXPECT_THAT(client->Completions(), IsEmpty());
  }
}

// The writer's stop (the runner's stop grace) ends every call of the
// writer, whatever the store or the service does, and Close with them: what
// had not gone up is given up, and the log gets no final confirmation.
TEST_F(S3LogWriterTest, TheStopEndsTheWritersCallsAndCloseWithThem) {
  struct Case {
    std::string name;
    std::function<void(FakeLogUploadClient&)> fail;
    bool confirmation;  // what hangs is the chunk's confirmation
    std::string gave_up;
  };
  const Case cases[] = {
      {"every PUT refused",
       [&](FakeLogUploadClient&) { store_.Reply(testsupport::ObjectStore::SlowDown()); }, false,
       "64 bytes of it did not go up"},
      {"a PUT that hangs", [&](FakeLogUploadClient&) { store_.Hang(); }, false,
       "64 bytes of it did not go up"},
      {"a confirmation never answered",
       [](FakeLogUploadClient& client) {
         client.SetHoldCompletions(FakeLogUploadClient::Hold::kUntilContextEnds);
       },
       true, "it went up, its final confirmation was not sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    store_.Reply({});
    // Back-off waits last until the clock moves: only the stop ends them.
    clock_.set_hold_sleeps(true);
    auto client = std::make_shared<FakeLogUploadClient>(store_.Url());
    c.fail(*client);
    auto stop = core::WithCancel(core::Context::Background(clock_));
    auto opts = Options();
    opts.stop = stop.ctx;
    auto w = MakeWriter(opts, client);
    Put(*w, "a\n");
    const size_t before = store_.UploadCount();
    w->Flush();
    if (c.confirmation) {
      ASSERT_TRUE(client->WaitForCompletions(1));
    } else {
      ASSERT_TRUE(store_.WaitForUploads(before + 1));
    }
    std::atomic<bool> closed{false};
    std::thread closing([&] {
      w->Close();
      closed.store(true);
    });
    stop.cancel();
    EXPECT_TRUE(testsupport::Eventually([&] { return closed.load(); }));
    // Without the stop's reach, let it end on its own time.
    clock_.set_hold_sleeps(false);
    EXPECT_TRUE(testsupport::Eventually([&] {
      if (!closed.load()) clock_.Advance(1min);
      return closed.load();
    }));
    closing.join();
    for (const Call& call : client->Completions()) EXPECT_FALSE(call.final);
    EXPECT_EQ(log.Count("Gave up on the log of job job-1 step 0 as the runner stops: " + c.gave_up),
              1)
        << log.Text();
    EXPECT_THAT(SpillFiles(), IsEmpty());
  }
}

// 2.5 MiB of 1 KiB entries: three chunks.
std::string TwoAndAHalfMiB() {
  std::string text;
  for (int i = 0; i < 2 * 1024 + 512; ++i) text += LineWithEntrySize(1024) + "\n";
  return text;
}

// A URL request that fails is part of the chunk's retried operation: asked
// again for the same number after a back-off, and the log goes up whole.
TEST_F(S3LogWriterTest, AUrlRequestFailingOnceIsAskedAgainWithinTheChunk) {
  struct Case {
    FakeLogUploadClient::StartOutcome outcome;
    std::string error;
  };
  std::vector<Case> cases = {
      {FakeLogUploadClient::StartOutcome::kError, "failed to get presigned URL: start refused"},
      {FakeLogUploadClient::StartOutcome::kNoResponse, "no URLs returned from API"},
      {FakeLogUploadClient::StartOutcome::kEmptyList, "no URLs returned from API"},
      {FakeLogUploadClient::StartOutcome::kSequenceMismatch,
       "sequence mismatch: expected 1, got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testsupport::LogCapture log(logging::Level::kDebug);
    auto client = std::make_shared<FakeLogUploadClient>(store_.Url());
    client->ScriptStart(1, c.outcome);
    auto w = MakeWriter(Options(), client);
    Put(*w, "a\n");
    w->Flush();
    ASSERT_TRUE(client->WaitForCompletions(1));
    w->Close();
    EXPECT_THAT(StartSequences(*client), ElementsAre(1, 1));
    EXPECT_EQ(log.Count("Operation 'upload logs job job-1 step 0 seq 1' failed (attempt 1"), 1);
    EXPECT_EQ(log.Count(c.error), 1) << log.Text();
    EXPECT_EQ(log.Count("Failed to upload logs for job"), 0);
    EXPECT_THAT(client->Completions(), ElementsAre(Call{0, 1, false}, Call{0, 1, true}));
  }
}

// A chunk whose URL request fails once in the middle of a log, before Close
// and during its last pass: the chunks after it still go up in order, and
// the log is confirmed final.
TEST_F(S3LogWriterTest, AMiddleChunkFailingOnceStillEndsInAWholeConfirmedLog) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "during the last pass" : "before Close");
    testsupport::ObjectStore store;
    auto client = std::make_shared<FakeLogUploadClient>(store.Url());
    client->ScriptStart(2, FakeLogUploadClient::StartOutcome::kError);
    // Without a worker everything goes up in Close's last pass.
    auto w = std::make_unique<S3LogWriter>(clock_, client, "job-1", 0,
                                           closing ? nullptr : worker_.get(), Options());
    Put(*w, TwoAndAHalfMiB());
    if (!closing) {
      ASSERT_TRUE(client->WaitForStarts(2));
    }
    w->Close();
    EXPECT_THAT(StartSequences(*client), ElementsAre(1, 2, 2, 3));
    std::vector<testsupport::StoredUpload> uploads = store.Accepted();
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[1].path, "/logs/step-0/2.jsonl.gz");
    EXPECT_EQ(uploads[2].path, "/logs/step-0/3.jsonl.gz");
    EXPECT_EQ(store.Lines().size(), 2u * 1024 + 512);
    EXPECT_THAT(client->Completions(), ElementsAre(Call{0, 1, false}, Call{0, 2, false},
                                                   Call{0, 3, false}, Call{0, 3, true}));
  }
}

// In the last pass a chunk that fails is given up and the pass goes on
// with the chunks after it, in order under the next numbers, while its
// budget lasts (the retry budget, renewed by every chunk that went up); the
// log, missing a piece, is not confirmed final.
TEST_F(S3LogWriterTest, TheLastPassGoesOnPastAFailedChunkWhileItsBudgetLasts) {
  struct Case {
    std::string name;
    std::function<void(testsupport::ObjectStore&, FakeLogUploadClient&)> fault;
    std::vector<std::string> paths;
    std::string error;
  };
  const Case cases[] = {
      {"the store refuses every URL of chunk 2",
       [](testsupport::ObjectStore& store, FakeLogUploadClient&) {
         std::vector<testsupport::HttpReply> replies = {{}};
         for (int i = 0; i <= kMaxFreshUrls; ++i)
           replies.push_back(testsupport::ObjectStore::Expired());
         replies.push_back({});
         store.ReplySequence(replies);
       },
       {"/logs/step-0/1.jsonl.gz", "/logs/step-0/3.jsonl.gz"},
       "failed to upload to S3: upload failed with status 403"},
      {"chunk 2 gets no URL for the whole budget",
       [](testsupport::ObjectStore&, FakeLogUploadClient& client) {
         for (int i = 0; i < 100; ++i)
           client.ScriptStart(2, FakeLogUploadClient::StartOutcome::kError);
       },
       {"/logs/step-0/1.jsonl.gz"},
       "failed to get presigned URL: start refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    testsupport::ObjectStore store;
    auto client = std::make_shared<FakeLogUploadClient>(store.Url());
    c.fault(store, *client);
    S3LogWriter w(clock_, client, "job-1", 0, nullptr, Options());
    w.SetUploadRetryConfig(ShortBudget());
    Put(w, TwoAndAHalfMiB());
    w.Close();
    std::vector<std::string> paths;
    for (const auto& u : store.Accepted()) paths.push_back(u.path);
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(store.Lines().size(), (c.paths.size() == 2 ? 1536u : 1024u));
    EXPECT_EQ(log.Count("Failed to upload logs for job job-1 step 0: " + c.error), 1) << log.Text();
    EXPECT_EQ(log.Count("Gave up on log chunk 2 of job job-1 step 0"), 1);
    std::vector<Call> confirmed;
    for (const std::string& path : c.paths) {
      confirmed.push_back(Call{0, path.ends_with("1.jsonl.gz") ? 1 : 3, false});
    }
    EXPECT_EQ(client->Completions(), confirmed);
  }
}

// A chunk that failed for its whole budget before Close and went up at a
// later pass leaves nothing missing: the log is confirmed final.
TEST_F(S3LogWriterTest, AChunkThatFailedBeforeCloseAndWentUpLaterEndsInTheFinal) {
  store_.Reply(testsupport::ObjectStore::SlowDown());
  auto w = MakeWriter();
  w->SetUploadRetryConfig(ShortBudget());
  Put(*w, "a\n");
  w->Flush();
  ASSERT_TRUE(
      WaitForLog("Failed to upload logs for job job-1 step 0: failed to upload to S3: "
                 "upload failed with status 503"));
  store_.Reply({});
  w->Close();
  EXPECT_EQ(store_.Accepted().size(), 1u);
  EXPECT_THAT(client_->Completions(), ElementsAre(Call{0, 1, false}, Call{0, 1, true}));
}

TEST_F(S3LogWriterTest, FailedConfirmationIsOnlyLogged) {
  client_->SetFailCompletions(true);
  auto w = MakeWriter();
  Put(*w, "a\n");
  w->Close();
  EXPECT_THAT(client_->Completions(), ElementsAre(Call{0, 1, false}, Call{0, 1, true}));
  EXPECT_EQ(
      log_.Count("Failed to notify logs:complete for job job-1 step 0 seq 1: complete refused"), 1);
  EXPECT_EQ(
      log_.Count("Failed to notify final logs:complete for job job-1 step 0: complete refused"), 1);
}

// A confirmation is made beside the uploads: the chunks after it go up
// while it is out, and the confirmations follow in the order the chunks
// went up, the final one last.
TEST_F(S3LogWriterTest, ChunksGoUpWhileOneIsConfirmedAndConfirmationsKeepTheirOrder) {
  auto w = ChunksWhileConfirmationsAreHeld(3);
  // While chunk 1's confirmation is out, chunks 2 and 3 go up.
  ASSERT_TRUE(store_.WaitForUploads(3));
  EXPECT_THAT(StartSequences(*client_), ElementsAre(1, 2, 3));
  EXPECT_THAT(client_->Completions(), ElementsAre(Call{0, 1, false}));
  client_->SetHoldCompletions(FakeLogUploadClient::Hold::kNone);
  w->Close();
  EXPECT_THAT(StartSequences(*client_), ElementsAre(1, 2, 3));
  EXPECT_THAT(client_->Completions(), ElementsAre(Call{0, 1, false}, Call{0, 2, false},
                                                  Call{0, 3, false}, Call{0, 3, true}));
}

// A service that never answers: the confirmation ends at its time-out, is
// only logged, and the log is still confirmed as complete.
TEST_F(S3LogWriterTest, AnUnansweredConfirmationEndsAtItsTimeOut) {
  client_->SetHoldCompletions(FakeLogUploadClient::Hold::kUntilContextEnds);
  auto w = MakeWriter();
  Put(*w, "a\n");
  w->Flush();
  ASSERT_TRUE(client_->WaitForCompletions(1));
  std::thread closing([&] { w->Close(); });
  clock_.Advance(10s);
  EXPECT_TRUE(
      WaitForLog("Failed to notify logs:complete for job job-1 step 0 seq 1: complete "
                 "held: context deadline exceeded"));
  client_->SetHoldCompletions(FakeLogUploadClient::Hold::kNone);
  closing.join();
  EXPECT_THAT(client_->Completions(), ElementsAre(Call{0, 1, false}, Call{0, 1, true}));
  EXPECT_EQ(log_.Count("Timed out waiting"), 0);
}

// A client that overstays its call's time-out: Close waits for the answer
// twice that long, then no more, and sends no final confirmation.
TEST_F(S3LogWriterTest, LateConfirmationsMeanNoFinalAndCloseWaitsBoundedTime) {
  auto opts = Options();
  opts.upload_timeout = 1s;
  opts.buffer_size = 100;
  auto w = MakeWriter(opts, client_);
  client_->SetHoldCompletions(FakeLogUploadClient::Hold::kUntilReleased);
  std::string text;
  for (int i = 0; i < 4; ++i) text += LineWithEntrySize(100) + "\n";
  Put(*w, text);
  ASSERT_TRUE(client_->WaitForCompletions(1));  // chunk 1 up, its confirmation out
  // The chunks after it go up meanwhile (before the clock moves, which
  // would end a PUT's attempt), their confirmations queued behind it.
  ASSERT_TRUE(store_.WaitForUploads(4));
  const std::string timed_out =
      "Timed out waiting for completion notifications for job job-1 step 0 after 2s (";
  std::thread closing([&] { w->Close(); });
  clock_.Advance(2s);
  ASSERT_TRUE(WaitForLog(timed_out));
  // The late answer arrives once Close has given up on it.
  client_->SetHoldCompletions(FakeLogUploadClient::Hold::kNone);
  closing.join();
  EXPECT_EQ(log_.Count(timed_out), 1);
  // The chunks after it still went up, unconfirmed, and there is no final
  // one. A PUT whose answer the clock's move overtook went up once more: the
  // store holds one object per chunk.
  EXPECT_EQ(store_.Objects().size(), 4u);
  EXPECT_THAT(client_->Completions(), ElementsAre(Call{0, 1, false}));
}

TEST_F(S3LogWriterTest, NoOutputMeansNoFileAndNoCalls) {
  auto output = MakeOutput(Options());
  output->Stdout().Write("");
  output->Stdout().Flush();
  EXPECT_THAT(SpillFiles(), IsEmpty());
  output->Close();
  EXPECT_THAT(SpillFiles(), IsEmpty());
  EXPECT_THAT(client_->Starts(), IsEmpty());
  EXPECT_THAT(client_->Completions(), IsEmpty());
  EXPECT_EQ(store_.UploadCount(), 0u);
}

TEST_F(S3LogWriterTest, SpillFileIsOwnerOnlyAndGoneAfterClose) {
  auto w = MakeWriter("job-1", 2);
  Put(*w, "a\n");
  EXPECT_TRUE(fs::is_empty(spill_dir_));
  auto files = OpenSpillFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].first.filename().string(), MatchesRegex("s3log-job-1-2-[0-9]+"));
  struct stat st {};
  ASSERT_EQ(::stat(files[0].second.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  w->Close();
  EXPECT_THAT(OpenSpillFiles(), IsEmpty());
}

TEST_F(S3LogWriterTest, TraversalJobIdCannotLeaveTheTemporaryDirectory) {
  auto w = MakeWriter("a/../../x");
  Put(*w, "a\n");
  std::vector<fs::path> everything;
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
    everything.push_back(e.path());
  ASSERT_EQ(everything.size(), 1u);  // the directory; the spill file has no name
  ASSERT_EQ(SpillFiles().size(), 1u);
  EXPECT_THAT(SpillFiles()[0].filename().string(), MatchesRegex("s3log-a_.._.._x-0-[0-9]+"));
  w->Close();
  EXPECT_EQ(store_.Lines().size(), 1u);
  EXPECT_THAT(SpillFiles(), IsEmpty());
}

TEST_P(S3LogWriterWayTest, DiskFailureLosesLinesWithAMarkAndPreventsTheFinal) {
  auto opts = Options();
  opts.temp_dir = tmp_.path() / "not-yet";
  Producer p = MakeProducer(opts);
  WriteResult r = p.Stdout().Write("lost\n");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.count, 5u);
  EXPECT_EQ(
      log_.Count("S3StreamWriter[stdout]: failed to write to disk buffer: failed to buffer to "
                 "disk: failed to create disk buffer: open "),
      1);
  p.Stdout().Write("lost too\nand this\n");  // warned about once a step
  fs::create_directories(opts.temp_dir);
  p.Stdout().Write("kept\n");
  p.Close();
  EXPECT_EQ(log_.Count("failed to write to disk buffer"), 1);
  std::vector<testsupport::LogLine> lines = store_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0].log,
              MatchesRegex("Lines lost here: 3 \\(the runner could not buffer them to disk: "
                           "failed to create disk buffer: open .*\\)"));
  EXPECT_EQ(lines[1].log, "kept");
  EXPECT_THAT(client_->Completions(), ElementsAre(Call{0, 1, false}));
}

// Numbered lines of about 1 KiB each, from `first` on.
std::string NumberedLines(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    text += "n=" + std::to_string(i) + " " + std::string(1000, 'x') + "\n";
  }
  return text;
}

// A log five times the spill directory's free space: what went up gives
// its space back, so every line arrives while the uploads keep up; when
// they cannot, the lines the disk could not take are a gap the log marks,
// warned about once for the step.
TEST_F(S3LogWriterTest, ALogFiveTimesTheFreeSpaceGoesThroughWhileUploadsKeepUp) {
  constexpr size_t kFree = 4 << 20;
  constexpr int kLinesPerMiB = 1024;
  for (const bool keep_up : {true, false}) {
    SCOPED_TRACE(keep_up ? "uploads keep up" : "uploads held up");
    auto small = testsupport::SmallFilesystem::Mount(kFree);
    if (!small) GTEST_SKIP() << small.error().Message();
    testsupport::LogCapture log;
    testsupport::ObjectStore store;
    auto client = std::make_shared<FakeLogUploadClient>(store.Url());
    auto opts = Options();
    opts.temp_dir = (*small)->path();
    // As the executors feed it, whose warning of a lost write is the one
    // the step gets.
    StepOutput out(clock_, client, worker_.get(), "job-1", 0, StepOutputOptions{.log = opts});
    std::shared_ptr<testsupport::Gate> held;
    if (!keep_up) held = store.HoldNext();
    const int bursts = 5 * static_cast<int>(kFree >> 20);
    int written = 0;
    for (int b = 0; b < bursts; ++b) {
      out.Stdout().Write(NumberedLines(written, kLinesPerMiB));
      written += kLinesPerMiB;
      if (keep_up) {
        ASSERT_TRUE(client->WaitForCompletions(static_cast<size_t>(b) + 1));
      } else if (b == bursts / 2) {
        held->Release();  // the disk is full by now: the rest of the log goes on
        ASSERT_TRUE(testsupport::Eventually([&] { return store.Accepted().size() > 1; }));
      }
    }
    out.Close();
    const int marks = testsupport::CheckNumberedLog(store.Lines(), "n=", 0, written - 1);
    EXPECT_EQ(log.Count("failed to write to disk buffer"), keep_up ? 0 : 1) << log.Text();
    if (keep_up) {
      EXPECT_EQ(marks, 0);
      EXPECT_TRUE(client->Completions().back().final);
    } else {
      EXPECT_GE(marks, 1);
      for (const Call& c : client->Completions()) EXPECT_FALSE(c.final);
    }
  }
}

TEST_F(S3LogWriterTest, ShortRetryBudgetShortensTheUploadTimeOut) {
  struct Case {
    std::chrono::nanoseconds budget;
    std::chrono::nanoseconds timeout;
  };
  for (Case c :
       {Case{10s, 5s}, Case{1500ms, 1s}, Case{120s, 30s}, Case{0s, 30s}, Case{59s, 29500ms}}) {
    SCOPED_TRACE(core::FormatDuration(c.budget));
    S3LogWriter w(core::RealClock(), client_, "job-1", 0, nullptr);
    util::RetryConfig config = util::kDefaultUploadRetryConfig;
    config.max_duration = c.budget;
    w.SetUploadRetryConfig(config);
    EXPECT_EQ(w.upload_timeout(), c.timeout);
    w.Close();
  }
  S3LogWriter w(core::RealClock(), client_, "job-1", 0, nullptr);
  w.SetUploadRetryConfig(util::kShortRetryConfig);
  EXPECT_EQ(w.upload_timeout(), 5s);
}

TEST_F(S3LogWriterTest, StreamRegisteredAfterCloseIsDropped) {
  auto w = MakeWriter();
  w->Close();
  auto late = S3StreamWriter::Create(*w, "late");
  EXPECT_EQ(
      log_.Count("S3LogWriter[job-1 step 0]: stream \\\"late\\\" registered after Close; writes "
                 "will be no-ops"),
      1);
  EXPECT_EQ(late->Write("x\n").count, 2u);
  late->Flush();
  EXPECT_THAT(SpillFiles(), IsEmpty());
  EXPECT_THAT(client_->Starts(), IsEmpty());
}

TEST_F(S3LogWriterTest, SmallOutputGoesUpWithinTheFlushInterval) {
  auto opts = Options();
  opts.flush_interval = 30s;
  auto w = MakeWriter(opts, client_);
  Put(*w, "tick\n");
  clock_.Advance(30s);
  ASSERT_TRUE(store_.WaitForUploads(1));
  w->Close();
  EXPECT_THAT(client_->Completions(), ElementsAre(Call{0, 1, false}, Call{0, 1, true}));
}

// Only the job's worker runs threads: a step's writer, served by it or
// not, starts none.
TEST_F(S3LogWriterTest, AStepsWriterStartsNoThread) {
  {
    // The worker's threads, started by the job's first chunk.
    S3LogWriter first(clock_, client_, "job-1", 0, worker_.get(), Options());
    Put(first, "a\n");
    first.Close();
  }
  core::FailThreadStartsForTest no_threads;
  for (UploadWorker* worker : {worker_.get(), static_cast<UploadWorker*>(nullptr)}) {
    SCOPED_TRACE(worker ? "on the job's worker" : "without a worker");
    auto client = std::make_shared<FakeLogUploadClient>(store_.Url());
    S3LogWriter w(clock_, client, "job-1", 0, worker, Options());
    Put(w, "a\n");
    w.Flush();
    w.Close();
    EXPECT_THAT(client->Completions(), ElementsAre(Call{0, 1, false}, Call{0, 1, true}));
  }
  EXPECT_EQ(store_.Lines().size(), 3u);
  EXPECT_EQ(log_.Count("Failed to start the step log worker"), 0);
}

// The worker's URL and confirmation threads start with the first chunk
// (in that order), not with the steps that print nothing. When the system
// refuses one, the log still goes up whole, in order: what the thread
// would have done is done on the upload thread.
TEST_F(S3LogWriterTest, TheWorkersOtherThreadsStartWithTheFirstChunkAndARefusalLosesNothing) {
  for (const int starts_left : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(starts_left) + " thread starts allowed");
    testsupport::LogCapture log;
    testsupport::ObjectStore store;
    auto client = std::make_shared<FakeLogUploadClient>(store.Url());
    core::FailThreadStartsForTest refused("no more threads", starts_left);
    std::unique_ptr<UploadWorker> worker = UploadWorker::Start(clock_).value();
    auto opts = Options();
    opts.buffer_size = 64 << 10;
    for (int32_t step = 0; step < 3; ++step) {
      StepOutput silent(clock_, client, worker.get(), "job-1", step,
                        StepOutputOptions{.log = opts});
      silent.Stdout().Write("");
      silent.Close();
    }
    EXPECT_THAT(client->Starts(), IsEmpty());
    EXPECT_THAT(client->Completions(), IsEmpty());

    StepOutput out(clock_, client, worker.get(), "job-1", 3, StepOutputOptions{.log = opts});
    out.Stdout().Write(NumberedLines(0, 200));  // about three chunks
    out.Close();
    EXPECT_EQ(testsupport::CheckNumberedLog(store.Lines(), "n=", 0, 199), 0);
    std::vector<Call> expected;
    for (const auto& s : client->Starts()) expected.push_back(Call{3, s.sequence, false});
    ASSERT_GE(expected.size(), 3u);
    expected.push_back(Call{3, expected.back().sequence, true});
    EXPECT_EQ(client->Completions(), expected);
  }
}

// At most kMaxQueuedConfirmations wait behind the one out: one more is
// dropped, and the log, though whole, is not confirmed final.
TEST_F(S3LogWriterTest, AFullConfirmationQueueDropsOneAndTheFinal) {
  const int chunks = kMaxQueuedConfirmations + 2;
  auto w = ChunksWhileConfirmationsAreHeld(chunks);
  ASSERT_TRUE(WaitForLog("Completion notification queue full for job job-1 step 0 seq " +
                         std::to_string(chunks) + "; dropping notification"));
  client_->SetHoldCompletions(FakeLogUploadClient::Hold::kNone);
  w->Close();
  EXPECT_EQ(store_.Accepted().size(), static_cast<size_t>(chunks));
  std::vector<Call> expected;
  for (int64_t seq = 1; seq < chunks; ++seq) expected.push_back(Call{0, seq, false});
  EXPECT_EQ(client_->Completions(), expected);
}

// Each stream from a task of its own, as the process runner's two copying
// tasks write: a step's output, or a fan-out per stream of a runner's-log
// writer and a stream writer, each with its own lock.
TEST_P(S3LogWriterWayTest, StreamsWrittenConcurrentlyKeepTheirOrder) {
  logging::Logger quiet(clock_);
  auto opts = Options();
  opts.buffer_size = 64 * 1024;  // many chunks while the producers run
  Producer p = MakeProducer(opts);
  auto fan_out = [&](const std::shared_ptr<S3StreamWriter>& stream) {
    return std::make_shared<MultiWriter>(std::vector<std::shared_ptr<Writer>>{
        std::make_shared<LogWriter>(stream->stream(), quiet), stream});
  };
  std::shared_ptr<MultiWriter> out_fan = p.out ? fan_out(p.out) : nullptr;
  std::shared_ptr<MultiWriter> err_fan = p.err ? fan_out(p.err) : nullptr;
  Writer& out = out_fan ? *out_fan : p.Stdout();
  Writer& err = err_fan ? *err_fan : p.Stderr();
  constexpr int kLines = 5000;
  auto produce = [](Writer& w, const std::string& tag) {
    for (int i = 0; i < kLines; ++i) {
      std::string piece = tag + std::to_string(i) + "\n";
      // Lines split across writes at varying points.
      size_t cut = static_cast<size_t>(i) % piece.size();
      w.Write(piece.substr(0, cut));
      w.Write(piece.substr(cut));
    }
    w.Flush();
  };
  std::thread a([&] { produce(out, "o"); });
  std::thread b([&] { produce(err, "e"); });
  a.join();
  b.join();
  p.Close();
  const std::vector<std::string> stdout_logs = store_.Logs("stdout");
  const std::vector<std::string> stderr_logs = store_.Logs("stderr");
  ASSERT_EQ(stdout_logs.size(), static_cast<size_t>(kLines));
  ASSERT_EQ(stderr_logs.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(stdout_logs[i], "o" + std::to_string(i));
    ASSERT_EQ(stderr_logs[i], "e" + std::to_string(i));
  }
  EXPECT_TRUE(client_->Completions().back().final);
}

}  // namespace
}  // namespace runner::output
