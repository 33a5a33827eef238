// The command tree: a root command with commands of its own, each with a
// table of flags whose values its body reads from a record of its own.
// CLI11 parses each command's flags; this layer adds what an operator expects
// of the tree around it: `help [command]`, `completion`, unknown-command
// suggestions, usage printed on flag errors until the command switches it
// off, and one "Error:" line per failure.
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace runner::cmd {

enum class FlagType { kText, kBool, kList };

struct FlagSpec {
  std::string name;  // long form, without the dashes
  FlagType type;
  std::string default_value;  // text form; "" for none (lists and booleans default empty/false)
  std::string help;
};

// What the process gives a command: its streams and the terminal probe.
struct Environment {
  // Standard input's descriptor: read byte by byte, so that a read error
  // keeps its cause and nothing past what is needed is taken from it.
  int in;
  std::ostream* out;
  std::ostream* err;
  // Whether standard output is a terminal; replaceable for tests.
  std::function<bool()> is_terminal;
};

// One parsed value of a flag, of its FlagType's kind.
using FlagValue = std::variant<std::string, bool, std::vector<std::string>>;

// What a command's body is given besides its flags.
class Invocation {
 public:
  Invocation(Environment& env, std::string root_name)
      : env_(env), root_name_(std::move(root_name)) {}

  // After this, a failure of the command prints no usage text.
  void SilenceUsage() { usage_silenced_ = true; }
  bool UsageSilenced() const { return usage_silenced_; }

  // The root command's name: every message that names the program uses it.
  const std::string& RootName() const { return root_name_; }
  Environment& Env() { return env_; }

 private:
  Environment& env_;
  std::string root_name_;
  bool usage_silenced_ = false;
};

struct CommandSpec {
  std::string name;
  std::string short_help;
  std::string long_help;
  std::vector<FlagSpec> flags;
  // The body, with the value of each flag in the order of `flags`; Command
  // below makes it from a body that takes its flags as a record.
  std::function<core::Status(Invocation&, std::span<const FlagValue>)> run;
};

// A flag whose value lands in a member of the record `Flags` that the
// command's body is handed: the body names a flag only by a member of that
// record, so a misspelt name does not compile, and reads it with the type
// of its kind (the one its member has).
template <class Flags>
struct FlagOf {
  FlagSpec spec;
  std::function<void(Flags&, const FlagValue&)> store;
};

template <class Flags>
FlagOf<Flags> TextFlag(std::string name, std::string Flags::*member, std::string default_value,
                       std::string help) {
  return {{std::move(name), FlagType::kText, std::move(default_value), std::move(help)},
          [member](Flags& f, const FlagValue& v) { f.*member = std::get<std::string>(v); }};
}

template <class Flags>
FlagOf<Flags> BoolFlag(std::string name, bool Flags::*member, std::string help) {
  return {{std::move(name), FlagType::kBool, "", std::move(help)},
          [member](Flags& f, const FlagValue& v) { f.*member = std::get<bool>(v); }};
}

template <class Flags>
FlagOf<Flags> ListFlag(std::string name, std::vector<std::string> Flags::*member,
                       std::string help) {
  return {{std::move(name), FlagType::kList, "", std::move(help)},
          [member](Flags& f, const FlagValue& v) {
            f.*member = std::get<std::vector<std::string>>(v);
          }};
}

// The record of a command without flags.
struct NoFlags {};

// A command whose body takes its flags as a record of type `Flags`.
template <class Flags>
CommandSpec Command(std::string name, std::string short_help, std::string long_help,
                    std::vector<FlagOf<Flags>> flags,
                    std::function<core::Status(Invocation&, const Flags&)> run) {
  CommandSpec spec{std::move(name), std::move(short_help), std::move(long_help), {}, {}};
  std::vector<std::function<void(Flags&, const FlagValue&)>> stores;
  for (FlagOf<Flags>& f : flags) {
    spec.flags.push_back(std::move(f.spec));
    stores.push_back(std::move(f.store));
  }
  spec.run = [stores = std::move(stores), run = std::move(run)](Invocation& inv,
                                                                std::span<const FlagValue> values) {
    Flags record{};
    for (size_t i = 0; i < stores.size(); ++i) stores[i](record, values[i]);
    return run(inv, record);
  };
  return spec;
}

// Marks an error that was already reported in the log: the dispatcher prints
// no "Error:" line for it, wherever it sits in the chain.
struct SilentError : core::ErrorDetail {};
core::Error Silent(const core::Error& cause);

class CommandTree {
 public:
  CommandTree(std::string root_name, std::string short_help, std::string long_help)
      : root_name_(std::move(root_name)),
        root_short_(std::move(short_help)),
        root_long_(std::move(long_help)) {}

  void Add(CommandSpec command) { commands_.push_back(std::move(command)); }

  // Runs the tree on `args` (without the program name) and returns the exit
  // status; errors are printed to env.err.
  int Run(const std::vector<std::string>& args, Environment& env) const;

  // Help and usage texts, exposed for tests and the completion scripts.
  std::string RootHelp() const;
  std::string RootUsage() const;
  std::string CommandHelp(const CommandSpec& c) const;
  std::string CommandUsage(const CommandSpec& c) const;
  std::string CompletionScript(const std::string& shell) const;
  // The help of `completion <shell>`: how to load the script, then usage.
  std::string CompletionHelp(const std::string& shell) const;
  const CommandSpec* Find(const std::string& name) const;

 private:
  struct Listed {
    std::string name;
    std::string short_help;
  };
  std::vector<Listed> Listing() const;
  std::string Suggestions(const std::string& typed) const;
  int RunCommand(const CommandSpec& c, const std::vector<std::string>& args,
                 Environment& env) const;
  int RunHelp(const std::vector<std::string>& args, Environment& env) const;
  int RunCompletion(const std::vector<std::string>& args, Environment& env) const;
  int Fail(const core::Error& e, Environment& env) const;

  std::string root_name_;
  std::string root_short_;
  std::string root_long_;
  std::vector<CommandSpec> commands_;
};

}  // namespace runner::cmd
