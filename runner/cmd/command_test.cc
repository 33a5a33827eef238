#include "runner/cmd/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace runner::cmd {
namespace {

using ::testing::HasSubstr;

struct Fixture {
  std::ostringstream out, err;
  Environment env{-1, &out, &err, [] { return false; }};
};

// A tree with one command whose body records what it was given and returns
// a scripted result, silencing usage first when asked.
struct Recorded {
  std::vector<std::string> modes;
  std::string name;
  bool flag = false;
};

CommandTree TreeWith(Recorded& seen, std::function<core::Status(Invocation&)> body) {
  CommandTree tree("prog", "short", "long");
  tree.Add(Command<Recorded>("go", "Go somewhere", "",
                             {ListFlag("mode", &Recorded::modes, "modes"),
                              TextFlag("name", &Recorded::name, "dflt", "a name"),
                              BoolFlag("flag", &Recorded::flag, "a switch")},
                             [&seen, body](Invocation& inv, const Recorded& flags) {
                               seen = flags;
                               return body(inv);
                             }));
  return tree;
}

// A body reads its flags from its record: there is no lookup by name that a
// misspelt name could reach, and a flag lands only in a member of its kind's
// type.
template <class I>
concept LooksUpFlagsByName = requires(const I& inv, const std::string& name) {
  inv.Text(name);
}
|| requires(const I& inv, const std::string& name) { inv.Bool(name); }
|| requires(const I& inv, const std::string& name) { inv.List(name); };
static_assert(!LooksUpFlagsByName<Invocation>);
template <class Member>
concept TextFlagMember = requires(Member m) {
  TextFlag("name", m, "", "");
};
static_assert(TextFlagMember<std::string Recorded::*>);
static_assert(!TextFlagMember<bool Recorded::*>);
static_assert(!TextFlagMember<std::vector<std::string> Recorded::*>);

TEST(CommandTree, FlagSpellings) {
  using Modes = std::vector<std::string>;
  struct Case {
    std::vector<std::string> args;
    std::string name;
    Modes modes;
    bool flag = false;
  } cases[] = {
      {{"go"}, "dflt", {}},
      // Lists accumulate over occurrences and split at commas.
      {{"go", "--mode", "native", "--mode", "docker"}, "dflt", {"native", "docker"}},
      {{"go", "--mode", "native,docker"}, "dflt", {"native", "docker"}},
      {{"go", "--mode=native", "--mode=docker"}, "dflt", {"native", "docker"}},
      // Texts take the last value; positional words are ignored.
      {{"go", "--name", "a", "--name=b", "--flag", "extra"}, "b", {}, true},
      // "--flag=" is the empty value and never takes the next argument.
      {{"go", "--name=", "--mode", "native"}, "", {"native"}},
      {{"go", "--name=a", "--name="}, "", {}},
      {{"go", "--name=", "--flag"}, "", {}, true},
      {{"go", "--mode=", "--name", "x"}, "x", {}},
      // An empty list item is dropped.
      {{"go", "--mode=native,,docker,"}, "dflt", {"native", "docker"}},
      {{"go", "--mode=native", "--mode=", "--mode", "docker"}, "dflt", {"native", "docker"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    Recorded seen;
    EXPECT_EQ(TreeWith(seen, [](Invocation&) { return core::Ok(); }).Run(c.args, f.env), 0)
        << f.err.str();
    EXPECT_EQ(seen.name, c.name);
    EXPECT_EQ(seen.modes, c.modes);
    EXPECT_EQ(seen.flag, c.flag);
  }
}

TEST(CommandTree, ErrorsPrintUsageUntilTheCommandSilencesIt) {
  struct Case {
    const char* label;
    bool silence;
    bool silent_error;
    bool usage;
    bool error_line;
  } cases[] = {
      {"early failure", false, false, true, true},
      {"after silencing", true, false, false, true},
      {"silent error", true, true, false, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    Recorded seen;
    auto tree = TreeWith(seen, [&](Invocation& inv) -> core::Status {
      if (c.silence) inv.SilenceUsage();
      core::Error e = core::Error::New("boom");
      if (c.silent_error) e = core::Wrap(core::Wrap(Silent(e), "outer"), "more");
      return core::Fail(e);
    });
    EXPECT_EQ(tree.Run({"go"}, f.env), 1) << c.label;
    EXPECT_EQ(f.err.str().find("Usage:") != std::string::npos, c.usage) << c.label;
    EXPECT_EQ(f.err.str().find("Error: ") != std::string::npos, c.error_line) << c.label;
    EXPECT_EQ(f.out.str(), "") << c.label;
  }
}

TEST(CommandTree, UsageComesBeforeTheErrorLine) {
  Fixture f;
  Recorded seen;
  auto tree = TreeWith(seen, [](Invocation&) { return core::Fail("load failed"); });
  EXPECT_EQ(tree.Run({"go"}, f.env), 1);
  EXPECT_EQ(f.err.str(), tree.CommandUsage(*tree.Find("go")) + "\nError: load failed\n");
}

TEST(CommandTree, SuggestsCloseAndPrefixNames) {
  Fixture f;
  Recorded seen;
  auto tree = TreeWith(seen, [](Invocation&) { return core::Ok(); });
  EXPECT_EQ(tree.Run({"hel"}, f.env), 1);
  EXPECT_THAT(f.err.str(), HasSubstr("Did you mean this?\n\thelp\n"));
}

}  // namespace
}  // namespace runner::cmd
