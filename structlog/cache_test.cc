/*
 * Checks which events survive in the cache as its bound changes. Events are numbered, so the front
 * and back messages show exactly what was dropped. Most cases share a fixture that registers the
 * bound; others cover a missing setting, use as a Sink and appends from several threads.
 */
#include "structlog/cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "structlog/test_events.h"
#include "structlog/test_writer.h"

namespace structlog {
namespace {

EventPtr Numbered(int n) {
  return std::make_shared<const api::log::LogEvent>(testing::Event(std::to_string(n)));
}

std::vector<std::string> Messages(const LoggerCache& cache) {
  std::vector<std::string> out;
  for (const auto& e : cache.Events()) out.push_back(e->message());
  return out;
}

class Cache : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(settings_.RegisterInt("log.cache_lines", 1000, "")); }
  SettingsRegistry settings_;
  // Declared after settings_, since it holds a reference to it and must be destroyed first. The
  // setting is registered later, in SetUp, which works because the bound is read only on append.
  LoggerCache cache_{settings_};
};

TEST_F(Cache, KeepsTheNewestUpToTheBound) {
  EXPECT_EQ(cache_.First(), nullptr);
  EXPECT_EQ(cache_.Last(), nullptr);
  for (int i = 1; i <= 1001; ++i) cache_.Append(Numbered(i));
  const auto messages = Messages(cache_);
  ASSERT_EQ(messages.size(), 1000u);
  EXPECT_EQ(messages.front(), "2");
  EXPECT_EQ(messages.back(), "1001");
  EXPECT_EQ(cache_.First()->message(), "2");
  EXPECT_EQ(cache_.Last()->message(), "1001");
}

TEST_F(Cache, ALoweredBoundTrimsAtTheNextAppend) {
  for (int i = 1; i <= 50; ++i) cache_.Append(Numbered(i));
  ASSERT_TRUE(settings_.SetInt("log.cache_lines", 10));
  EXPECT_EQ(Messages(cache_).size(), 50u);  // nothing happens before
  cache_.Append(Numbered(51));
  const auto messages = Messages(cache_);
  ASSERT_EQ(messages.size(), 10u);
  // The append makes 51 events and the bound is 10, so 41 leave from the front and 42 to 51
  // remain.
  EXPECT_EQ(messages.front(), "42");
  EXPECT_EQ(messages.back(), "51");
}

TEST_F(Cache, ZeroOrNegativeKeepsNothing) {
  for (int64_t bound : {0, -5}) {
    ASSERT_TRUE(settings_.SetInt("log.cache_lines", 1000));
    // Puts an event in the list under a wide bound, so the next append must drop an older event as
    // well as its own.
    cache_.Append(Numbered(1));
    ASSERT_TRUE(settings_.SetInt("log.cache_lines", bound));
    cache_.Append(Numbered(2));
    EXPECT_TRUE(cache_.Events().empty()) << bound;
    EXPECT_EQ(cache_.First(), nullptr);
  }
}

TEST(CacheWithoutSetting, CountsAsAThousand) {
  SettingsRegistry empty;
  LoggerCache cache(empty);
  for (int i = 1; i <= 1005; ++i) cache.Append(Numbered(i));
  EXPECT_EQ(cache.Events().size(), 1000u);
  // 1005 appends against the default of 1000 drop events 1 to 5.
  EXPECT_EQ(cache.First()->message(), "6");
}

TEST_F(Cache, HoldsTheRecordTheSinkSaw) {
  auto event = Numbered(1);
  Sink& as_sink = cache_;
  as_sink.Log(event);
  // Compares addresses, not contents: a copied event would fail here.
  EXPECT_EQ(cache_.Last().get(), event.get());
  EXPECT_TRUE(as_sink.Close());
  as_sink.Log(Numbered(2));  // still appends after Close
  EXPECT_EQ(cache_.Events().size(), 2u);
}

TEST_F(Cache, ConcurrentAppendsStayWithinTheBound) {
  ASSERT_TRUE(settings_.SetInt("log.cache_lines", 100));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        cache_.Append(Numbered(t * 1000 + i));
        (void)cache_.First();
      }
    });
  }
  for (auto& t : threads) t.join();
  // The 2000 appends may interleave in any order, but each one adds and trims under a single lock,
  // so exactly 100 remain.
  EXPECT_EQ(cache_.Events().size(), 100u);
}

}  // namespace
}  // namespace structlog
