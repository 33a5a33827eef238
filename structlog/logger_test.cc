/*
 * Checks what a LoggerT hands to its sinks for each logging operation, and how levels, context
 * fields, the process-wide logger and the event cache change the result. The LoggerTest fixture
 * builds loggers on a shared RecordingSink and a fake clock; a test logs something and then reads
 * the records back from the sink. The process-wide logger, the cache and the context fields
 * outlive a single test, so the fixture resets them. Several tests compare the recorded code.line
 * with __LINE__, which makes the line layout around those calls part of the test.
 */
#include "structlog/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pagination.pb.h"
#include "property.pb.h"
#include "structlog/context_fields.h"
#include "structlog/program.h"
#include "structlog/stack.h"
#include "testsupport/fake_clock.h"

namespace structlog {
namespace {

using core::Error;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The exact code.file text expected in events. It starts at the repository path, not at a
// directory of the build machine, and has to change along with this file's name or place.
constexpr char kThisFile[] = "git.tollmarsh.com/tollmarsh-runner/structlog/logger_test.cc";

// Keeps the records it is given; Close may fail.
class RecordingSink : public Sink {
 public:
  // An empty close_error makes Close succeed; any other text makes each Close fail with that text.
  // The name shows up in the logger's message about a failed close.
  explicit RecordingSink(std::string name = "rec", std::string close_error = "")
      : name_(std::move(name)), close_error_(std::move(close_error)) {}
  // The call is counted before the outcome is decided, so failed closes count too. Closing does
  // not stop the sink: Log keeps storing events afterwards, which the tests that replace a logger
  // on a shared sink rely on.
  core::Status Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    if (!close_error_.empty()) return core::Fail(close_error_);
    return core::Ok();
  }
  void Log(const EventPtr& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::string Name() const override { return name_; }

  // Returns a copy taken under the lock, so a test can walk the list while other threads are still
  // logging. The copied pointers still refer to the same records, which lets tests compare
  // identity.
  std::vector<EventPtr> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Gives null when nothing was logged, hence the ASSERT_NE checks before tests look into the
  // event.
  EventPtr Last() const {
    std::lock_guard lock(mu_);
    return events_.empty() ? nullptr : events_.back();
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  const std::string name_;
  const std::string close_error_;
  // Mutable because the const getters lock it as well. It guards events_ and closes_; the two
  // strings are const and need no lock.
  mutable std::mutex mu_;
  std::vector<EventPtr> events_;
  int closes_ = 0;
};

// Looks up one data key of an event, which must not be null. An absent key gives "<missing>", so
// that it differs from a key stored with an empty value.
std::string Value(const EventPtr& e, const std::string& key) {
  auto it = e->data().find(key);
  return it == e->data().end() ? "<missing>" : it->second;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearContextFields(); }
  // Runs before the fixture's members are destroyed, so the process-wide logger is let go while
  // clock_ and sink_ still exist.
  void TearDown() override {
    ClearContextFields();
    SetLogger(nullptr);
    SetLoggerCache(nullptr);
  }

  // Each call gives a new logger, but all of them write to the same sink_. Tests that must tell
  // two loggers apart give one of them a sink of its own.
  std::shared_ptr<LoggerT> Make(api::log::Level level = api::log::DEBUG) {
    return std::make_shared<LoggerT>("runner", level, std::vector<std::shared_ptr<Sink>>{sink_},
                                     clock_);
  }

  testsupport::FakeClock clock_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST(GetHobnelLoglevel, NamesInAnyCaseElseInfo) {
  struct Case {
    std::string name;
    int level;
  };
  // Only the listed names count, in any case; everything else, even "warning" and the empty
  // string, falls back to 20, the value of "Info".
  const Case cases[] = {{"debug", 10}, {"Info", 20},  {"warn", 30},   {"Warn", 30},
                        {"WARN", 30},  {"error", 40}, {"FATAL", 100}, {"warning", 20},
                        {"trace", 20}, {"none", 20},  {"", 20},       {"panic", 20}};
  testsupport::FakeClock clock;
  for (const auto& c : cases) {
    EXPECT_EQ(GetHobnelLoglevel(c.name), c.level) << c.name;
    // Starting at ERROR shows that an unknown name really sets the level to 20 and does not leave
    // the old one in place.
    LoggerT logger("l", api::log::ERROR, {}, clock);
    logger.SetLoggingLevel(c.name);
    EXPECT_EQ(logger.GetLoggingLevel(), c.level) << c.name;
  }
}

TEST_F(LoggerTest, EventFieldsAndTheCallSite) {
  auto logger = Make();
  // The logging call must stay on the very next line, since the expected number is computed from
  // here. A line put in between makes the code.line check fail.
  const int line = __LINE__ + 1;
  logger->Info("started");
  const EventPtr e = sink_->Last();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->source(), "runner");
  EXPECT_EQ(e->message(), "started");
  EXPECT_EQ(e->level(), api::log::INFO);
  EXPECT_EQ(e->error(), "");
  EXPECT_EQ(e->timestamp().seconds(), 1709820189);
  EXPECT_EQ(e->timestamp().nanos(), 0);
  EXPECT_EQ(Value(e, "code.file"), kThisFile);
  EXPECT_EQ(Value(e, "code.line"), std::to_string(line));
  EXPECT_EQ(Value(e, "code.method"),
            "structlog::{anonymous}::LoggerTest_EventFieldsAndTheCallSite_Test::TestBody");
  // With no data and no context fields, the three call site keys are all an event carries.
  EXPECT_EQ(e->data().size(), 3u);
}

TEST_F(LoggerTest, EveryOperationAtItsLevelFromItsCallSite) {
  auto logger = Make();
  // Calling through the base class reference checks that the call site is also captured for
  // callers that know only the interface.
  Logger& as_interface = *logger;
  const Error err = Error::New("boom");
  // The plain forms take their text literally, so Debug keeps "d %d", while Debugf turns the same
  // format with 1 into "d 1". An absent error is recorded as "nil", not as an empty text.
  struct Case {
    std::function<int()> call;  // returns the line of its call
    api::log::Level level;
    std::string message;
    std::string error;
  };
  // clang-format off
  // Each call and its __LINE__ share a line. and its __LINE__ share a line.
  const Case cases[] = {
      {[&] { as_interface.Debug("d %d"); return __LINE__; }, api::log::DEBUG, "d %d", ""},
      {[&] { as_interface.Debugf("d %d", 1); return __LINE__; }, api::log::DEBUG, "d 1", ""},
      {[&] { as_interface.Info("i"); return __LINE__; }, api::log::INFO, "i", ""},
      {[&] { as_interface.Infof("i %s", "x"); return __LINE__; }, api::log::INFO, "i x", ""},
      {[&] { as_interface.Warn("w"); return __LINE__; }, api::log::WARN, "w", ""},
      {[&] { as_interface.Warnf("w %v", true); return __LINE__; }, api::log::WARN, "w true", ""},
      {[&] { as_interface.Warnd("wd", {{"k", "v"}}); return __LINE__; }, api::log::WARN, "wd", ""},
      {[&] { as_interface.Error("e", err); return __LINE__; }, api::log::ERROR, "e", "boom"},
      {[&] { as_interface.Errorf(err, "e %d", 2); return __LINE__; }, api::log::ERROR, "e 2", "boom"},
      {[&] { as_interface.Errord("ed", err, {{"k", "v"}}); return __LINE__; }, api::log::ERROR, "ed",
       "boom"},
      {[&] { as_interface.Error("null", std::nullopt); return __LINE__; }, api::log::ERROR, "null",
       "nil"},
      {[&] { as_interface.Errorf(std::nullopt, "nullf"); return __LINE__; }, api::log::ERROR, "nullf",
       "nil"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The call logs first and then returns its own line number, so the sink's last event belongs
    // to this case.
    const int line = c.call();
    const EventPtr e = sink_->Last();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->level(), c.level) << c.message;
    EXPECT_EQ(e->message(), c.message);
    EXPECT_EQ(e->error(), c.error) << c.message;
    EXPECT_EQ(Value(e, "code.line"), std::to_string(line)) << c.message;
    EXPECT_EQ(Value(e, "code.file"), kThisFile) << c.message;
    EXPECT_THAT(Value(e, "code.method"),
                HasSubstr("LoggerTest_EveryOperationAtItsLevelFromItsCallSite_Test::TestBody"))
        << c.message;
  }
  // Exactly one event per call: no operation writes twice or passes through another one that logs
  // as well.
  EXPECT_EQ(sink_->Events().size(), std::size(cases));
}

// The threshold itself passes: at WARN, "w" is kept along with "e", while "d" and "i" are dropped.
TEST_F(LoggerTest, LevelTestDropsBelowTheThreshold) {
  auto logger = Make(api::log::WARN);
  logger->Debug("d");
  logger->Info("i");
  logger->Warn("w");
  logger->Error("e", std::nullopt);
  std::vector<std::string> messages;
  for (const auto& e : sink_->Events()) messages.push_back(e->message());
  EXPECT_THAT(messages, ElementsAre("w", "e"));
}

namespace granular_inside {
// Handles just the three levels used in the table; for another level it logs nothing, so a new
// case at WARN would need a branch here and in the twin below. The two functions differ in their
// namespace, which is what the prefixes are matched against.
void LogAt(Logger& logger, api::log::Level level) {
  if (level == api::log::DEBUG) logger.Debug("inside");
  if (level == api::log::INFO) logger.Infof("inside");
  if (level == api::log::ERROR) logger.Error("inside", std::nullopt);
}
}  // namespace granular_inside

namespace granular_outside {
void LogAt(Logger& logger, api::log::Level level) {
  if (level == api::log::DEBUG) logger.Debug("outside");
  if (level == api::log::INFO) logger.Infof("outside");
  if (level == api::log::ERROR) logger.Error("outside", std::nullopt);
}
}  // namespace granular_outside

TEST_F(LoggerTest, GranularLevelsLetMoreThroughByFunctionPrefix) {
  // Written as code.method spells it, with "{anonymous}" for the unnamed namespace. It is a prefix
  // of "structlog::{anonymous}::granular_inside::LogAt".
  const std::string inside = "structlog::{anonymous}::granular_inside";
  struct Case {
    std::map<std::string, std::string> granular;
    api::log::Level level;
    bool inside_passes, outside_passes;
  };
  // The logger's own threshold is WARN. With inside set to "debug", a DEBUG event passes from
  // inside but not from outside, and an ERROR event passes from both. With inside set to "error",
  // DEBUG is below both thresholds and nothing passes.
  const Case cases[] = {
      {{{inside, "debug"}}, api::log::DEBUG, true, false},
      {{{inside, "debug"}}, api::log::INFO, true, false},
      {{{inside, "debug"}}, api::log::ERROR, true, true},
      {{{inside, "error"}}, api::log::DEBUG, false, false},
      {{{inside + "::LogAt", "DEBUG"}}, api::log::DEBUG, true, false},
      {{{"other", "debug"}, {inside, "info"}}, api::log::INFO, true, false},
      {{}, api::log::DEBUG, false, false},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    LoggerT logger("runner", api::log::WARN, {sink}, clock_);
    logger.SetGranularLoggingLevels(c.granular);
    // Inside logs before outside, and want is filled in the same order, so the vectors can be
    // compared directly.
    granular_inside::LogAt(logger, c.level);
    granular_outside::LogAt(logger, c.level);
    std::vector<std::string> passed;
    for (const auto& e : sink->Events()) passed.push_back(e->message());
    std::vector<std::string> want;
    if (c.inside_passes) want.push_back("inside");
    if (c.outside_passes) want.push_back("outside");
    EXPECT_EQ(passed, want) << c.granular.size() << " entries, level " << c.level;
  }
}

TEST_F(LoggerTest, GranularLevelsAreReplacedWhole) {
  auto logger = Make();
  // Before the first set there is no map at all, which is different from an empty one.
  EXPECT_EQ(logger->GetGranularLoggingLevels(), nullptr);
  // "warning" is not a known level name, so it is stored as INFO by the same fallback as in
  // SetLoggingLevel.
  logger->SetGranularLoggingLevels({{"a", "debug"}, {"b", "warning"}});
  EXPECT_EQ(*logger->GetGranularLoggingLevels(),
            (LevelMap{{"a", api::log::DEBUG}, {"b", api::log::INFO}}));
  // The new map takes the place of the old one; "a" and "b" do not survive a merge.
  logger->SetGranularLoggingLevels({{"c", "error"}});
  EXPECT_EQ(*logger->GetGranularLoggingLevels(), (LevelMap{{"c", api::log::ERROR}}));
}

TEST_F(LoggerTest, DataThenCallerKeysThenContextFields) {
  auto logger = Make();
  // Three layers are written in order, later ones winning: the data, the call site keys, the
  // context fields. Here code.line and code.method collide with the call site, and job collides
  // with the context set further down.
  const Data data{
      {"code.line", "from data"}, {"code.method", "from data"}, {"k", "data"}, {"job", "data"}};
  const int line = __LINE__ + 1;
  logger->Warnd("m", data);
  EventPtr e = sink_->Last();
  EXPECT_EQ(Value(e, "code.line"), std::to_string(line));
  EXPECT_EQ(Value(e, "k"), "data");
  EXPECT_EQ(Value(e, "job"), "data");

  // From here to the end of the test the context fields are in force. They override even the call
  // site's line, whereas code.method still comes from the call site because the context does not
  // name it.
  ContextFieldsScope context(Fields{{"code.line", "from context"}, {"job", "7"}});
  logger->Warnd("m", data);
  e = sink_->Last();
  EXPECT_EQ(Value(e, "code.line"), "from context");
  EXPECT_THAT(Value(e, "code.method"), HasSubstr("DataThenCallerKeysThenContextFields"));
  EXPECT_EQ(Value(e, "job"), "7");
  EXPECT_EQ(Value(e, "k"), "data");
  // The caller's map is left as it was.
  EXPECT_EQ(data.size(), 4u);
  EXPECT_EQ(data.at("code.line"), "from data");
}

TEST_F(LoggerTest, ContextFieldsOfTheLoggingThread) {
  auto logger = Make();
  ContextFieldsScope context(Fields{{"job", "1"}});
  auto child = SpawnWithContext([&] {
    // Changes the child's fields only; the parent's event logged later still has job "1".
    SetContextFields({{"job", "2"}});
    logger->Info("child");
  });
  ASSERT_TRUE(child) << child.error().Message();
  child->Join();
  logger->Info("parent");
  // A thread started without SpawnWithContext has none of the parent's fields. Each thread is
  // joined before the next event is logged, which fixes the order to child, parent, plain.
  std::thread plain([&] { logger->Info("plain"); });
  plain.join();
  const auto events = sink_->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Value(events[0], "job"), "2");
  EXPECT_EQ(Value(events[1], "job"), "1");
  EXPECT_EQ(Value(events[2], "job"), "<missing>");
}

TEST_F(LoggerTest, TracefCarriesThisThreadsStack) {
  // The logger has to let DEBUG through, as Tracef logs at that level.
  auto logger = Make();
  logger->Tracef("at %d", 3);
  const EventPtr e = sink_->Last();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->level(), api::log::DEBUG);
  EXPECT_EQ(e->message(), "at 3");
  EXPECT_THAT(Value(e, "error.stack"),
              HasSubstr("LoggerTest_TracefCarriesThisThreadsStack_Test::TestBody"));
  EXPECT_LE(Value(e, "error.stack").size(), kStackDumpLimit);
  EXPECT_EQ(Value(e, "code.file"), kThisFile);
}

TEST_F(LoggerTest, WarnTracefGoesThroughTheProcessWideLogger) {
  auto global_sink = std::make_shared<RecordingSink>();
  auto global = std::make_shared<LoggerT>("global", api::log::INFO,
                                          std::vector<std::shared_ptr<Sink>>{global_sink}, clock_);
  // WarnTracef is called on another logger below but must come out of this one, so the two have
  // separate sinks and sources.
  SetLogger(global);
  auto other = Make();
  const int line = __LINE__ + 1;
  other->WarnTracef("slow %s", "step");
  EXPECT_TRUE(sink_->Events().empty());
  const EventPtr e = global_sink->Last();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->source(), "global");
  EXPECT_EQ(e->level(), api::log::WARN);
  // The text gets a line break at its end: "slow %s" with "step" is recorded as "slow step\n".
  EXPECT_EQ(e->message(), "slow step\n");
  EXPECT_THAT(Value(e, "error.stack"), HasSubstr("WarnTracefGoesThroughTheProcessWideLogger"));
  EXPECT_EQ(Value(e, "code.line"), std::to_string(line));
  // The library function: the same way.
  Warnd("lib", {{"k", "v"}});
  EXPECT_EQ(global_sink->Last()->message(), "lib");
  EXPECT_EQ(Value(global_sink->Last(), "k"), "v");
  // Subject to that logger's level.
  global->SetLevel(api::log::ERROR);
  other->WarnTracef("dropped");
  // The two events are the trace and "lib"; the WARN after the level was raised to ERROR is not
  // added.
  EXPECT_EQ(global_sink->Events().size(), 2u);
}

TEST_F(LoggerTest, FatalRaisesWithTheErrorTextAlsoWhenFiltered) {
  auto logger = Make();
  const Error err = Error::New("cannot go on");
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] = {
      {[&] { logger->Fatal("f", err); }, "cannot go on"},
      {[&] { logger->Fatal("f", std::nullopt); }, "nil"},
      {[&] { logger->Fatalf(err, "f %d", 1); }, "cannot go on"},
      {[&] {
         logger->Fatald("f", err, {{"k", "v"}});
       },
       "cannot go on"},
  };
  // FATAL is 100, so a threshold of 101 filters even fatal events. The exception must come all the
  // same, since callers count on Fatal not returning.
  for (int threshold : {int{api::log::DEBUG}, 101}) {
    logger->SetLevel(threshold);
    for (const auto& c : cases) {
      // Events pile up in sink_ over all the cases, so the number written by one call is a
      // difference.
      const size_t before = sink_->Events().size();
      try {
        c.call();
        ADD_FAILURE() << "no exception";
      } catch (const FatalError& e) {
        // The exception carries the error's text, not the logged message: "cannot go on" rather
        // than "f", and "nil" without an error.
        EXPECT_EQ(std::string(e.what()), c.text);
      }
      const size_t written = sink_->Events().size() - before;
      EXPECT_EQ(written, threshold == 101 ? 0u : 1u);
      if (written == 1) {
        EXPECT_EQ(sink_->Last()->level(), api::log::FATAL);
        EXPECT_EQ(sink_->Last()->error(), c.text);
      }
    }
  }
}

// A failure does not stop the loop: after a fails, ok and b are still closed. The later failure's
// message then wraps the earlier one, which also stays reachable as its cause.
TEST_F(LoggerTest, CloseChainsTheSinksFailures) {
  auto a = std::make_shared<RecordingSink>("a", "boom1");
  auto ok = std::make_shared<RecordingSink>("ok");
  auto b = std::make_shared<RecordingSink>("b", "boom2");
  LoggerT logger("l", api::log::INFO, {a, ok, b}, clock_);
  auto closed = logger.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(),
            "Error while closing b: boom2 after Error while closing a: boom1");
  ASSERT_EQ(closed.error().Causes().size(), 1u);
  EXPECT_EQ(closed.error().Causes()[0].Message(), "Error while closing a: boom1");
  EXPECT_EQ(a->Closes() + ok->Closes() + b->Closes(), 3);
  EXPECT_EQ(logger.Sinks().size(), 3u);  // still listed

  LoggerT single("l", api::log::INFO, {std::make_shared<RecordingSink>("only", "bad")}, clock_);
  EXPECT_EQ(single.Close().error().Message(), "Error while closing only: bad");
  // This sink was already closed once above; a second Close succeeds as well.
  EXPECT_TRUE(LoggerT("l", api::log::INFO, {ok}, clock_).Close());
}

TEST_F(LoggerTest, SetLoggerClosesOnlyAReplacedLogger) {
  auto a_sink = std::make_shared<RecordingSink>("a");
  auto b_sink = std::make_shared<RecordingSink>("b");
  auto a = std::make_shared<LoggerT>("a", api::log::INFO,
                                     std::vector<std::shared_ptr<Sink>>{a_sink}, clock_);
  auto b = std::make_shared<LoggerT>("b", api::log::INFO,
                                     std::vector<std::shared_ptr<Sink>>{b_sink}, clock_);
  SetLogger(a);
  // Setting the logger that is already in place must not close it, or it would go on in use with
  // closed sinks.
  SetLogger(a);
  EXPECT_EQ(a_sink->Closes(), 0);
  EXPECT_EQ(GlobalLogger(), a);
  SetLogger(b);
  EXPECT_EQ(GlobalLogger(), b);
  EXPECT_EQ(a_sink->Closes(), 1);
  EXPECT_EQ(b_sink->Closes(), 0);
}

TEST_F(LoggerTest, OnlyTheProcessWideLoggerFeedsTheCache) {
  SettingsRegistry settings;
  auto cache = std::make_shared<LoggerCache>(settings);
  SetLoggerCache(cache);
  auto global = Make();
  SetLogger(global);
  auto other_sink = std::make_shared<RecordingSink>();
  LoggerT other("other", api::log::DEBUG, {other_sink}, clock_);
  global->Info("kept");
  other.Info("not kept");
  ASSERT_EQ(cache->Events().size(), 1u);
  // Compares addresses, so the cache has to hold the same record and not an equal copy.
  EXPECT_EQ(cache->Last().get(), sink_->Last().get());  // the very record the sink got
  EXPECT_EQ(other_sink->Events().size(), 1u);
  // TearDown runs only after the test body's locals are gone, so the cache is taken out here,
  // while settings still exists.
  SetLoggerCache(nullptr);
}

TEST_F(LoggerTest, AddedSinksGetLaterEvents) {
  auto logger = Make();
  logger->Info("one");
  auto second = std::make_shared<RecordingSink>("second");
  logger->AddSink(second);
  logger->Info("two");
  EXPECT_EQ(sink_->Events().size(), 2u);
  ASSERT_EQ(second->Events().size(), 1u);
  // The added sink missed "one", so its first event is the second one of sink_, and both sinks
  // share a single record.
  EXPECT_EQ(second->Events()[0].get(), sink_->Events()[1].get());
  EXPECT_EQ(logger->Sinks().size(), 2u);
}

TEST_F(LoggerTest, MessagesAreLoggedFromSanitizedCopies) {
  auto logger = Make();
  api::UserPass login;
  login.set_username("ann");
  login.set_password("hunter2");
  api::Pagination page;
  page.set_page(3);
  const Error err = Error::New("e");
  // The list is a named variable because logging rewrites its elements in place, and the test
  // inspects them afterwards. The login turns into a text with the password masked, the page into
  // a copy of the message, and the other three keep their values.
  Args args{login, page, 5, "text", err};
  logger->Infof("%v | %v | %d %s %v", args);
  EXPECT_EQ(sink_->Last()->message(), R"(username: "ann" password: "*****" | page: 3 | 5 text e)");
  EXPECT_EQ(login.password(), "hunter2");
  // The caller's list holds the sanitized forms now.
  EXPECT_EQ(std::get<std::string>(args[0].value()), R"(username: "ann" password: "*****")");
  const auto* copy = args[1].AsMessage();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, &page);  // an unchanged copy of its own
  EXPECT_EQ(copy->SerializeAsString(), page.SerializeAsString());
  EXPECT_EQ(std::get<int64_t>(args[2].value()), 5);
  EXPECT_EQ(std::get<std::string>(args[3].value()), "text");
  EXPECT_EQ(std::get<Error>(args[4].value()), err);
}

// A filtered call still formats: the argument has become its masked text although no event was
// written. Arguments of a dropped Debugf are therefore not left alone.
TEST_F(LoggerTest, FormattingHappensBeforeTheLevelTest) {
  auto logger = Make(api::log::ERROR);
  api::UserPass login;
  login.set_password("secret");
  Args args{login};
  logger->Debugf("%v", args);  // filtered out
  EXPECT_TRUE(sink_->Events().empty());
  EXPECT_EQ(std::get<std::string>(args[0].value()), R"(password: "*****")");
}

// Four threads log while a fifth swaps sinks, levels and the process-wide logger. The level only
// moves between INFO and DEBUG, so each Infof must reach sink_.
TEST_F(LoggerTest, ConcurrentLoggingWhileEverythingIsReplaced) {
  auto logger = Make(api::log::INFO);
  SetLogger(logger);
  SettingsRegistry settings;
  SetLoggerCache(std::make_shared<LoggerCache>(settings));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        logger->Infof("event %d", i);
        logger->Debug("maybe");
        Warnd("through the process-wide logger", {});
      }
    });
  }
  std::thread changer([&] {
    for (int i = 0; i < 50; ++i) {
      logger->AddSink(std::make_shared<RecordingSink>());
      logger->SetGranularLoggingLevels({{"structlog", i % 2 ? "debug" : "error"}});
      logger->SetLoggingLevel(i % 2 ? "info" : "debug");
      (void)logger->GetGranularLoggingLevels();
      // Odd rounds put the shared logger back and even rounds install a new one. Each swap closes
      // the logger it replaces, yet sink_ goes on recording.
      SetLogger(i % 2 ? std::shared_ptr<Logger>(logger) : Make());
    }
  });
  for (auto& t : writers) t.join();
  changer.join();
  // A lower bound, 1200 events from Infof alone; how many Debug events pass depends on timing, and
  // the Warnd events come on top.
  EXPECT_GE(sink_->Events().size(), 4u * 300u);
  SetLoggerCache(nullptr);
}

}  // namespace
}  // namespace structlog
