// The command tree: a root command with commands of its own, each with a
// table of flags. CLI11 parses each command's flags; this layer adds what an
// operator expects of the tree around it: `help [command]`, `completion`,
// unknown-command suggestions, usage printed on flag errors until the command
// switches it off, and one "Error:" line per failure.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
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

// One parsed command line handed to a command's body.
class Invocation {
 public:
  Invocation(Environment& env, std::map<std::string, std::string> texts,
             std::map<std::string, bool> bools,
             std::map<std::string, std::vector<std::string>> lists, std::string root_name)
      : env_(env),
        texts_(std::move(texts)),
        bools_(std::move(bools)),
        lists_(std::move(lists)),
        root_name_(std::move(root_name)) {}

  const std::string& Text(const std::string& flag) const { return texts_.at(flag); }
  bool Bool(const std::string& flag) const { return bools_.at(flag); }
  const std::vector<std::string>& List(const std::string& flag) const { return lists_.at(flag); }

  // After this, a failure of the command prints no usage text.
  void SilenceUsage() { usage_silenced_ = true; }
  bool UsageSilenced() const { return usage_silenced_; }

  // The root command's name: every message that names the program uses it.
  const std::string& RootName() const { return root_name_; }
  Environment& Env() { return env_; }

 private:
  Environment& env_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, bool> bools_;
  std::map<std::string, std::vector<std::string>> lists_;
  std::string root_name_;
  bool usage_silenced_ = false;
};

struct CommandSpec {
  std::string name;
  std::string short_help;
  std::string long_help;
  std::vector<FlagSpec> flags;
  std::function<core::Status(Invocation&)> run;
};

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
