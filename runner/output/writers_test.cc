/*
 * Tests the writers that step output passes through, from the line splitter up to the raw
 * descriptor writer. The line buffer gets a table of small cases, then one endless line in
 * odd-sized writes, then a random stream checked against a simple copying model. The log writer is
 * held to the same limit on a waiting line. Small doubles stand in for the destinations: they
 * record what reaches them, so the tests can check the order of calls, the byte counts and where a
 * failure stops the output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/random.h"
#include "runner/output/line_buffer.h"
#include "runner/output/log_writer.h"
#include "runner/output/multi_writer.h"
#include "runner/output/raw_writer.h"
#include "testsupport/fake_clock.h"

namespace runner::output {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Most bytes an unfinished line may hold while it waits: exactly this many still wait, and one
// more sends a piece on.
constexpr size_t kCap = LineBuffer::kMaxPartialLine;
// With three bytes, a cut can fall after its first or its second byte, which the limit cases below
// make use of.
const std::string kEuro = "\xE2\x82\xAC";  // three bytes of UTF-8

std::vector<std::string> Texts(std::span<const std::string_view> ready) {
  return {ready.begin(), ready.end()};
}

// Each step is one write with the texts it must make ready. The steps of a case share one buffer,
// so what one write leaves over joins the next.
TEST(LineBufferTest, HandsOnWholeLinesAndKeepsTheRest) {
  struct Step {
    std::string in;
    std::vector<std::string> out;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    // What still waits after the last step; nullopt means nothing does.
    std::optional<std::string> remaining;
  };
  const std::string full(kCap, 'x');
  // In "no character is cut", kCap - 1 x's come before a three-byte character. The first kCap
  // bytes would end after that character's first byte, so the cut moves back to kCap - 1 and the
  // whole character waits with the "b". Stray 0x80 bytes begin no character, so there the cut
  // stays at kCap.
  std::vector<Case> cases = {
      {"no newline waits", {{"abc", {}}}, "abc"},
      {"line then partial", {{"a\nb", {"a\n"}}}, "b"},
      {"split over writes", {{"ab", {}}, {"c\nd", {"abc\n"}}}, "d"},
      {"a line begun earlier first, the lines after it as they lie",
       {{"ab", {}}, {"c\nd\n\ne", {"abc\n", "d\n\n"}}},
       "e"},
      {"several lines at once", {{"a\n\nb\n", {"a\n\nb\n"}}}, std::nullopt},
      {"carriage return stays", {{"a\r\n", {"a\r\n"}}}, std::nullopt},
      {"empty write", {{"", {}}}, std::nullopt},
      {"a full partial line still waits", {{full, {}}}, full},
      {"a full line ends with its newline", {{full, {}}, {"\n", {full + "\n"}}}, std::nullopt},
      {"one byte over the limit goes on", {{full + "y", {full}}}, "y"},
      {"the limit is reached over writes",
       {{full.substr(0, 10), {}}, {full.substr(10) + "yz", {full}}},
       "yz"},
      {"lines first, then the piece", {{"a\n" + full + "y", {"a\n", full}}}, "y"},
      {"several pieces from one write", {{full + full + "y", {full, full}}}, "y"},
      {"no character is cut", {{full.substr(1) + kEuro + "b", {full.substr(1)}}}, kEuro + "b"},
      {"a four-byte character is kept whole",
       {{full.substr(2) + "\xF0\x9F\x98\x80", {full.substr(2)}}},
       "\xF0\x9F\x98\x80"},
      {"a character begun at the very end of the waiting bytes stays whole",
       {{full.substr(2) + "\xE2", {}},
        {"\x82\xAC"
         "b",
         {full.substr(2)}}},
       kEuro + "b"},
      {"bytes that are no character are cut anywhere",
       {{full.substr(1) + "\x80\x80", {full.substr(1) + "\x80"}}},
       "\x80"},
      // A line that is complete in one write is not cut: it costs no more
      // than the write itself.
      {"a long line in one write stays whole",
       {{full + full + "\n", {full + full + "\n"}}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineBuffer buf;
    for (const Step& s : c.steps) EXPECT_EQ(Texts(buf.Absorb(s.in)), s.out);
    EXPECT_EQ(buf.Remaining(), c.remaining);
    // Taking the rest also empties the buffer, so a second call finds nothing.
    EXPECT_EQ(buf.Remaining(), std::nullopt);
  }
}

TEST(LineBufferTest, ALineThatNeverEndsIsHandedOnWholeInBoundedPieces) {
  // Many writes of odd sizes that split characters anywhere, as a pipe does.
  std::string line;
  while (line.size() < 5 * kCap) line += "progress " + kEuro + " 42%\r";
  LineBuffer buf;
  std::string joined;
  size_t pieces = 0;
  // The sizes run 1, 8, 57, 400, 2801, 3236 and so on. The remainder plus one lies between 1 and
  // 4093, so the loop always advances, and substr shortens the last write to what is left.
  for (size_t at = 0, n = 1; at < line.size(); at += n, n = n * 7 % 4093 + 1) {
    for (std::string_view piece : buf.Absorb(std::string_view(line).substr(at, n))) {
      EXPECT_LE(piece.size(), kCap);
      EXPECT_EQ(piece.find('\n'), std::string::npos);
      // When the cut point of a piece is its own end, the piece does not stop inside a character.
      EXPECT_EQ(Utf8CutPoint(piece, piece.size()), piece.size()) << "a character was cut";
      joined += piece;
      ++pieces;
    }
  }
  joined += buf.Remaining().value_or("");
  EXPECT_EQ(joined, line);
  // The line is at least 5 * kCap long and both a piece and the rest hold at most kCap, so at
  // least four pieces must have come out.
  EXPECT_GE(pieces, 4u);
}

// What a write made ready, as the copying buffer the runner had handed it
// on: the whole lines as one text, then the pieces of an overlong line.
std::vector<std::string> CopyingAbsorb(std::string& buf, std::string_view p) {
  std::vector<std::string> ready;
  // Everything up to the last newline leaves as one text, with the waiting bytes in front, and is
  // not cut however long it is.
  if (size_t nl = p.rfind('\n'); nl != std::string_view::npos) {
    ready.push_back(buf + std::string(p.substr(0, nl + 1)));
    buf.clear();
    p.remove_prefix(nl + 1);
  }
  // The buffer never holds more than kCap here, so the fill below cannot wrap. The comparison is
  // strict because a partial line of exactly kCap may wait.
  while (buf.size() + p.size() > kCap) {
    size_t fill = kCap - buf.size();
    buf.append(p.substr(0, fill));
    p.remove_prefix(fill);
    // The cut can fall short of the end; the erase then leaves the first bytes of the split
    // character in front of the bytes still to come.
    size_t cut = Utf8CutPoint(buf, buf.size());
    ready.emplace_back(buf, 0, cut);
    buf.erase(0, cut);
  }
  buf.append(p);
  return ready;
}

// Texts of one write that end in a newline joined: the whole lines of it.
std::vector<std::string> JoinLines(std::span<const std::string_view> texts) {
  // The line buffer may return a line begun earlier apart from the lines after it, where the model
  // returns one text. "abc\n" and "d\n\n" become "abc\nd\n\n"; a piece without a newline is never
  // joined to what follows it.
  std::vector<std::string> out;
  bool lines = false;
  for (std::string_view t : texts) {
    if (lines && t.ends_with('\n')) {
      out.back() += t;
    } else {
      out.emplace_back(t);
    }
    lines = t.ends_with('\n');
  }
  return out;
}

// Writes of every size, lines short and long, characters of every length,
// cut anywhere: the same texts, byte for byte and cut where they were, as
// the buffer that copied each write.
TEST(LineBufferTest, CutsWhatTheCopyingBufferCut) {
  // The fixed seed repeats the same stream, so the offset printed on a mismatch can be reached
  // again.
  core::PseudoRandom random(57);
  const auto below = [&](size_t n) {
    // Gives 0 to n - 1, the minimum guarding against a product that rounds up to n. n must not be
    // zero, or n - 1 would wrap.
    return std::min(n - 1, static_cast<size_t>(random.Fraction() * static_cast<double>(n)));
  };
  const std::vector<std::string> atoms = {"a", "\n", kEuro, "\xF0\x9F\x98\x80", "\x80", "\r"};
  std::string stream;
  while (stream.size() < 2 * 1024 * 1024) {
    // Mostly short lines, some of them over the cap.
    const size_t run = below(10) < 8 ? below(200) : below(3 * kCap);
    // About three quarters of the atoms are a plain "a" by the first draw; the rest are picked
    // from the whole list, so a run can hold newlines of its own.
    for (size_t i = 0; i < run; ++i) stream += atoms[below(4) == 0 ? below(atoms.size()) : 0];
    stream += '\n';
  }
  LineBuffer buf;
  std::string copying;
  for (size_t at = 0; at < stream.size();) {
    // A size of zero is possible and tests an empty write; the offset then stays put and the next
    // round draws again.
    const size_t n = std::min(stream.size() - at, below(2 * kCap));
    const std::string piece = stream.substr(at, n);  // gone after the write, as a pipe's read
    // The assertion ends the test at the first difference, since after it the two buffers would
    // hold different bytes and later mismatches would say nothing.
    ASSERT_EQ(JoinLines(buf.Absorb(piece)), CopyingAbsorb(copying, piece)) << "at " << at;
    at += n;
  }
  EXPECT_EQ(buf.Remaining().value_or(""), copying);
}

// Records the messages the logger receives.
class RecordingSink : public logging::Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Sets the logger to debug with a recording sink, since the log writer's lines are debug messages
// and would be dropped at a higher level.
class LogWriterTest : public ::testing::Test {
 protected:
  LogWriterTest() : logger_(clock_), sink_(std::make_shared<RecordingSink>()) {
    logger_.SetSinks({sink_});
    logger_.SetLevel(logging::Level::kDebug);
  }
  const std::vector<std::string>& lines() const { return sink_->lines; }

  // Must stay declared before the logger, which is constructed from it: members are initialized in
  // the order of declaration.
  testsupport::FakeClock clock_;
  logging::Logger logger_;
  std::shared_ptr<RecordingSink> sink_;
};

TEST_F(LogWriterTest, LogsEachLineEmptyOnesIncluded) {
  LogWriter w("stdout", logger_);
  WriteResult r = w.Write("a\n\nb\n");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.count, 5u);
  ASSERT_EQ(lines().size(), 3u);
  // The quotes on both sides pin the whole message, so a newline left at its end would fail the
  // match.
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
  // The first flush used up the partial line, so this one must not log it again or log an empty
  // line.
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

TEST_F(LogWriterTest, AnOverlongPartialLineIsLoggedWithoutWaitingForTheEnd) {
  LogWriter w("stdout", logger_);
  w.Write(std::string(kCap, 'x'));
  EXPECT_THAT(lines(), IsEmpty());
  // These two bytes pass the limit: the kCap bytes that waited are logged at once, and "yz" waits
  // for the newline.
  w.Write("yz");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(lines()[0], HasSubstr("\"[stdout] " + std::string(kCap, 'x') + "\""));
  w.Write("\n");
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_THAT(lines()[1], HasSubstr("\"[stdout] yz\""));
}

TEST_F(LogWriterTest, NothingAboveDebugLevel) {
  logger_.SetLevel(logging::Level::kInfo);
  LogWriter w("stdout", logger_);
  // The count covers the whole write although nothing is logged, so the caller does not see a
  // short write.
  EXPECT_EQ(w.Write("a\n").count, 2u);
  EXPECT_THAT(lines(), IsEmpty());
}

// A writer that records what it gets and can be told to fail.
class ScriptedWriter : public Writer {
 public:
  // Several writers share one journal, which shows the order of calls between them. It is held by
  // plain pointer and must outlive them.
  ScriptedWriter(std::string name, std::vector<std::string>* journal)
      : name_(name), journal_(journal) {}
  WriteResult Write(std::string_view p) override {
    // Recorded before the failure is returned, so the journal also shows a write that failed.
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
  // The count is the failing writer's own, one byte of five, and the journal shows that the second
  // writer was not called.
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

// Takes all the bytes but reports half of them and an error, so a count of 2 for "abcd" can only
// be the sink's own result passed through.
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
  // Nothing was held back by the write, so the flush has nothing to add.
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
  // Zeroed, so the 12 bytes read are followed by a terminator when the buffer is turned into a
  // string.
  char buf[32] = {};
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 12);
  EXPECT_EQ(std::string(buf), "partial line");
  ::close(fds[0]);
  ::close(fds[1]);
  // The descriptor is already closed, so the write must fail; this holds only while nothing opens
  // another file under the same number in between.
  FdWriter closed(fds[1]);
  EXPECT_FALSE(closed.Write("x").ok());
}

}  // namespace
}  // namespace runner::output
