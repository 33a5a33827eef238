#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "runner/output/line_buffer.h"
#include "runner/output/log_writer.h"
#include "runner/output/multi_writer.h"
#include "runner/output/raw_writer.h"

namespace runner::output {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(LineBufferTest, HandsOnWholeLinesAndKeepsTheRest) {
  struct Step {
    std::string in;
    std::optional<std::string> out;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::optional<std::string> remaining;
  };
  std::vector<Case> cases = {
      {"no newline waits", {{"abc", std::nullopt}}, "abc"},
      {"line then partial", {{"a\nb", "a\n"}}, "b"},
      {"split over writes", {{"ab", std::nullopt}, {"c\nd", "abc\n"}}, "d"},
      {"several lines at once", {{"a\n\nb\n", "a\n\nb\n"}}, std::nullopt},
      {"carriage return stays", {{"a\r\n", "a\r\n"}}, std::nullopt},
      {"empty write", {{"", std::nullopt}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineBuffer buf;
    for (const Step& s : c.steps) EXPECT_EQ(buf.Absorb(s.in), s.out);
    EXPECT_EQ(buf.Remaining(), c.remaining);
    EXPECT_EQ(buf.Remaining(), std::nullopt);
  }
}

// Records the messages the logger receives.
class RecordingSink : public logging::Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class LogWriterTest : public ::testing::Test {
 protected:
  LogWriterTest() : sink_(std::make_shared<RecordingSink>()) {
    logger_.SetSinks({sink_});
    logger_.SetLevel(logging::Level::kDebug);
  }
  const std::vector<std::string>& lines() const { return sink_->lines; }

  logging::Logger logger_;
  std::shared_ptr<RecordingSink> sink_;
};

TEST_F(LogWriterTest, LogsEachLineEmptyOnesIncluded) {
  LogWriter w("stdout", logger_);
  WriteResult r = w.Write("a\n\nb\n");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.count, 5u);
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_THAT(lines()[0], HasSubstr("\"[stdout] a\""));
  EXPECT_THAT(lines()[1], HasSubstr("\"[stdout] \""));
  EXPECT_THAT(lines()[2], HasSubstr("\"[stdout] b\""));
  EXPECT_THAT(lines()[0], HasSubstr("debug"));
}

TEST_F(LogWriterTest, PartialLineWaitsForFlushOnce) {
  LogWriter w("stdout", logger_);
  w.Write("x");
  EXPECT_THAT(lines(), IsEmpty());
  w.Flush();
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(lines()[0], HasSubstr("\"[stdout] x\""));
  w.Flush();
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(LogWriterTest, LineSplitOverWritesIsLoggedOnce) {
  LogWriter w("stderr", logger_);
  w.Write("ab");
  w.Write("c\n");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(lines()[0], HasSubstr("\"[stderr] abc\""));
}

TEST_F(LogWriterTest, NothingAboveDebugLevel) {
  logger_.SetLevel(logging::Level::kInfo);
  LogWriter w("stdout", logger_);
  EXPECT_EQ(w.Write("a\n").count, 2u);
  EXPECT_THAT(lines(), IsEmpty());
}

// A writer that records what it gets and can be told to fail.
class ScriptedWriter : public Writer {
 public:
  ScriptedWriter(std::string name, std::vector<std::string>* journal)
      : name_(name), journal_(journal) {}
  WriteResult Write(std::string_view p) override {
    journal_->push_back(name_ + " write " + std::string(p));
    if (fail) return {fail_count, core::Error::New(name_ + " broke")};
    return {p.size(), std::nullopt};
  }
  void Flush() override { journal_->push_back(name_ + " flush"); }

  bool fail = false;
  size_t fail_count = 0;

 private:
  std::string name_;
  std::vector<std::string>* journal_;
};

TEST(MultiWriterTest, FansOutInOrderAndFlushesInOrder) {
  std::vector<std::string> journal;
  auto first = std::make_shared<ScriptedWriter>("first", &journal);
  auto second = std::make_shared<ScriptedWriter>("second", &journal);
  MultiWriter m({first, second});
  WriteResult r = m.Write("hi\n");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.count, 3u);
  m.Flush();
  EXPECT_THAT(journal,
              ElementsAre("first write hi\n", "second write hi\n", "first flush", "second flush"));
}

TEST(MultiWriterTest, FirstFailureStopsTheFanOut) {
  std::vector<std::string> journal;
  auto first = std::make_shared<ScriptedWriter>("first", &journal);
  auto second = std::make_shared<ScriptedWriter>("second", &journal);
  first->fail = true;
  first->fail_count = 1;
  MultiWriter m({first, second});
  WriteResult r = m.Write("hello");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "first broke");
  EXPECT_EQ(r.count, 1u);
  EXPECT_THAT(journal, ElementsAre("first write hello"));
}

TEST(MultiWriterTest, AddedWriterComesLast) {
  std::vector<std::string> journal;
  MultiWriter m({std::make_shared<ScriptedWriter>("first", &journal)});
  m.AddWriter(std::make_shared<ScriptedWriter>("added", &journal));
  m.Write("x");
  EXPECT_THAT(journal, ElementsAre("first write x", "added write x"));
}

class ShortSink : public ByteWriter {
 public:
  WriteResult Write(std::string_view p) override {
    got += p;
    return {p.size() / 2, core::Error::New("short write")};
  }
  std::string got;
};

TEST(RawWriterTest, PassesBytesAndResultThrough) {
  auto sink = std::make_shared<ShortSink>();
  RawWriter w(sink);
  WriteResult r = w.Write("abcd");  // no line splitting: the partial line goes straight on
  EXPECT_EQ(sink->got, "abcd");
  EXPECT_EQ(r.count, 2u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "short write");
  w.Flush();
  EXPECT_EQ(sink->got, "abcd");
}

TEST(RawWriterTest, FdWriterWritesEverythingAndReportsFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter w(fds[1]);
  WriteResult r = w.Write("partial line");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.count, 12u);
  char buf[32] = {};
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 12);
  EXPECT_EQ(std::string(buf), "partial line");
  ::close(fds[0]);
  ::close(fds[1]);
  FdWriter closed(fds[1]);
  EXPECT_FALSE(closed.Write("x").ok());
}

}  // namespace
}  // namespace runner::output
