/*
 * Exercises a fresh registry per test: typed reads and writes, aliases, refused calls with their
 * exact messages, and access from several threads. Nothing here touches the process-wide registry,
 * so tests cannot affect one another.
 */
#include "structlog/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace structlog {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

TEST(Settings, TypedValuesWithDefaultsInRegistrationOrder) {
  SettingsRegistry s;
  // "b.text" is registered before "a.int" so that registration order and alphabetical order
  // differ; the list must follow the first.
  ASSERT_TRUE(s.RegisterText("b.text", "dflt", "a text"));
  ASSERT_TRUE(s.RegisterInt("a.int", 7, "a number"));
  EXPECT_EQ(*s.Text("b.text"), "dflt");
  EXPECT_EQ(*s.Int("a.int"), 7);
  ASSERT_TRUE(s.SetText("b.text", "new"));
  ASSERT_TRUE(s.SetInt("a.int", -3));
  EXPECT_EQ(*s.Text("b.text"), "new");
  EXPECT_EQ(*s.Int("a.int"), -3);
  const auto entries = s.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "b.text");
  EXPECT_EQ(entries[0].kind, SettingKind::kText);
  EXPECT_EQ(entries[0].usage, "a text");
  EXPECT_EQ(entries[0].default_value, "dflt");
  EXPECT_EQ(entries[0].value, "new");
  EXPECT_EQ(entries[1].name, "a.int");
  EXPECT_EQ(entries[1].kind, SettingKind::kInt);
  // The default stays 7 after the value changed to -3, and both are listed as text.
  EXPECT_EQ(entries[1].default_value, "7");
  EXPECT_EQ(entries[1].value, "-3");
}

TEST(Settings, AliasIsASecondNameOfOneValue) {
  SettingsRegistry s;
  ASSERT_TRUE(s.RegisterText("log.level", "info", "u"));
  // Moves the value off its default, otherwise the reset by the alias below would not be visible.
  ASSERT_TRUE(s.SetText("log.level", "debug"));
  // Registering the alias sets the shared value to its default.
  ASSERT_TRUE(s.RegisterTextAlias("logging.level", "log.level", "info", "u"));
  EXPECT_EQ(*s.Text("log.level"), "info");
  ASSERT_TRUE(s.SetText("logging.level", "warn"));
  EXPECT_EQ(*s.Text("log.level"), "warn");
  ASSERT_TRUE(s.Set("log.level", "error"));
  EXPECT_EQ(*s.Text("logging.level"), "error");
  // Two entries although there is one value, because each name is listed.
  EXPECT_THAT(s.Entries(), ElementsAre(Field(&SettingEntry::value, "error"),
                                       Field(&SettingEntry::value, "error")));
}

TEST(Settings, Errors) {
  SettingsRegistry s;
  ASSERT_TRUE(s.RegisterText("t", "", ""));
  ASSERT_TRUE(s.RegisterInt("n", 1, ""));
  struct Case {
    std::string what;
    core::Status status;
    std::string error;
  };
  // The calls run while the table is built, in the order written, and all act on the same
  // registry. "t" is a text and "n" an integer; "m" and "x" are never registered, so each row
  // fails for the reason it names.
  const Case cases[] = {
      {"duplicate", s.RegisterInt("t", 0, ""), "setting t is already registered"},
      {"alias of an int", s.RegisterTextAlias("m", "n", "", ""), "no text setting n to alias as m"},
      {"alias of nothing", s.RegisterTextAlias("m", "x", "", ""),
       "no text setting x to alias as m"},
      {"alias taken", s.RegisterTextAlias("n", "t", "", ""), "setting n is already registered"},
      {"unknown", s.SetText("x", "v"), "unknown setting x"},
      {"text as int", s.SetInt("t", 1), "setting t is a text, not an integer"},
      {"int as text", s.SetText("n", "v"), "setting n is an integer, not a text"},
      {"not a number", s.Set("n", "12a"), "invalid value \"12a\" for integer setting n"},
      {"empty number", s.Set("n", ""), "invalid value \"\" for integer setting n"},
  };
  for (const auto& c : cases) {
    // Fatal on an unexpected success, because the next line reads the error of a failed status.
    ASSERT_FALSE(c.status) << c.what;
    EXPECT_EQ(c.status.error().Message(), c.error) << c.what;
  }
  EXPECT_FALSE(s.Int("t"));
  EXPECT_FALSE(s.Text("n"));
  EXPECT_FALSE(s.Text("missing"));
  // The rejected texts above have not spoiled the setting, and a minus sign is accepted.
  ASSERT_TRUE(s.Set("n", "-42"));
  EXPECT_EQ(*s.Int("n"), -42);
  EXPECT_EQ(s.Entries().size(), 2u);  // failed registrations left nothing behind
}

TEST(Settings, ConcurrentReadersAndWritersSeeWholeValues) {
  SettingsRegistry s;
  ASSERT_TRUE(s.RegisterText("a", "", ""));
  ASSERT_TRUE(s.RegisterTextAlias("b", "a", "", ""));
  // Each text is one repeated letter, so a mixture of two writes would equal neither. At 1000
  // characters the copy takes long enough for an unguarded overlap to be likely.
  const std::string long_a(1000, 'a'), long_b(1000, 'b');
  // Atomic because both readers may set it.
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // One writer uses the name and the other its alias, so they compete for the same slot.
      for (int i = 0; i < 2000; ++i) (void)s.SetText(w == 0 ? "a" : "b", i % 2 ? long_a : long_b);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const std::string v = *s.Text("b");
        // Empty is the default, which a reader may see before the first write.
        if (!v.empty() && v != long_a && v != long_b) torn = true;
        (void)s.Entries();
      }
    });
  }
  // The threads hold references to the locals above, so they must end before the result is read
  // and the test returns.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
}

}  // namespace
}  // namespace structlog
