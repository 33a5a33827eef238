/*
 * Runs the command line of the program: it picks a command from the first argument, parses that
 * command's flags with CLI11 and calls its function. Run hands over to RunHelp, RunCompletion or
 * RunCommand, and their results become the exit code, 0 or 1. Requested help goes to env.out;
 * errors, and the usage text shown with them, go to env.err. CLI11 only does the parsing, while
 * help pages and most error texts are worded here. Errors end in Fail, which prints nothing for
 * one marked by Silent.
 */
#include "runner/cmd/command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <optional>
#include <ostream>

#include "core/text.h"

namespace runner::cmd {

using core::Error;

namespace {

// Least width of the name column in command lists; RootUsage widens it when a name is longer.
constexpr size_t kMinNamePadding = 11;
// Serves both as the list shown in the completion help and as the check for a valid shell.
const std::vector<std::string> kShells = {"bash", "fish", "powershell", "zsh"};

// Edit distance with two rows instead of a full table. While row i is filled, prev[j] holds the
// distance between the first i - 1 characters of a and the first j of b. With an empty a the
// result is the length of b.
size_t Levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three choices are dropping a character of a, inserting one of b, and replacing, which
      // is free when the characters are equal.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The swap at the end of each round has moved the finished row into prev.
  return prev[b.size()];
}

// One column of flag help: names, a type word, then the help text aligned
// three blanks after the longest name column.
std::string FlagUsages(const std::vector<FlagSpec>& flags, const std::string& command_name) {
  struct Line {
    std::string left;
    std::string help;
  };
  std::vector<FlagSpec> sorted = flags;
  // The help flag is added to each table here, so callers pass only their own flags, and an empty
  // list still gives one row.
  sorted.push_back({"help", FlagType::kBool, "", "help for " + command_name});
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagSpec& a, const FlagSpec& b) { return a.name < b.name; });
  std::vector<Line> lines;
  size_t width = 0;
  for (const FlagSpec& f : sorted) {
    // Both beginnings are eight characters up to the end of the dashes, which lines up the long
    // names whether or not there is a short one.
    std::string left = f.name == "help" ? "  -h, --help" : "      --" + f.name;
    if (f.type == FlagType::kText) left += " string";
    if (f.type == FlagType::kList) left += " strings";
    std::string help = f.help;
    // Only text flags show a default, and an empty one is not mentioned.
    if (f.type == FlagType::kText && !f.default_value.empty()) {
      help += " (default " + core::Quote(f.default_value) + ")";
    }
    // Widths are collected first, because padding needs the longest row. A text flag "name" takes
    // 19 characters and "  -h, --help" takes 12, so the help row gets 7 blanks before the three
    // that separate the columns.
    width = std::max(width, left.size());
    lines.push_back({std::move(left), std::move(help)});
  }
  std::string out;
  for (const Line& l : lines) out += core::PadRight(l.left, width) + "   " + l.help + "\n";
  return out;
}

// A value the parser could not convert, in the runner's words: the value,
// the flag, then why. Only a boolean flag refuses values (text and list
// flags take any text), each occurrence's value checked in turn.
std::optional<std::string> FlagValueError(const CLI::App& app, const std::vector<FlagSpec>& flags) {
  for (const FlagSpec& f : flags) {
    if (f.type != FlagType::kBool) continue;
    const CLI::Option* option = app.get_option_no_throw("--" + f.name);
    if (option == nullptr) continue;
    for (const std::string& value : option->results()) {
      bool parsed = false;
      // Repeats CLI11's own conversion on the stored texts to find the value that was refused.
      if (!CLI::detail::lexical_cast(value, parsed)) {
        return "invalid value " + core::Quote(value) + " for --" + f.name +
               ": not a boolean (true or false)";
      }
    }
  }
  return std::nullopt;
}

std::string ErrorFromParser(const CLI::ParseError& e, const CLI::App& app,
                            const std::vector<FlagSpec>& flags,
                            const std::vector<std::string>& args) {
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
    // If no boolean flag holds a bad value, the parser's own message is used further down.
    if (std::optional<std::string> text = FlagValueError(app, flags)) return *text;
  }
  std::string what = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    // Name the flag the way the operator typed it.
    for (const std::string& a : args) {
      // The name without its dashes is searched for in the parser's message, and the first
      // argument that matches is reported.
      if (a.starts_with("--") && what.find(a.substr(2)) != std::string::npos) {
        return "flag needs an argument: " + a;
      }
    }
  }
  return what;
}

// "--flag=" is the flag with the empty value, but CLI11 reads an empty text
// after "=" as no value and takes the next argument instead: "--name=
// --labels a" would name the runner "--labels". Such an argument is handed
// to CLI11 as the flag followed by an explicit empty argument.
std::vector<std::string> SplitEmptyValues(const std::vector<FlagSpec>& flags,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool after_dashes = false;
  for (const std::string& a : args) {
    // From "--" on, arguments are passed through unchanged, as they are no longer flags.
    if (a == "--") after_dashes = true;
    // More than three characters are required because "--=" has no name between the dashes and the
    // sign.
    const bool empty_value =
        !after_dashes && a.size() > 3 && a.starts_with("--") && a.back() == '=';
    // Drops two dashes and the final sign: "--name=" has 7 characters, so 4 are taken from
    // position 2. For "--name=a=" this gives "name=a", which matches no flag, and the argument
    // stays whole.
    const std::string name = empty_value ? a.substr(2, a.size() - 3) : "";
    const bool takes_value = std::any_of(flags.begin(), flags.end(), [&](const FlagSpec& f) {
      return f.name == name && f.type != FlagType::kBool;
    });
    if (empty_value && takes_value) {
      out.push_back("--" + name);
      out.emplace_back();
    } else {
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace

// Keeps the message and the cause but adds the SilentError mark. Fail then prints nothing and
// RunCommand leaves out the usage text, yet the exit code is still 1.
Error Silent(const Error& cause) {
  return Error::Wrapped(cause.Message(), cause, std::make_shared<SilentError>());
}

// The pointer refers into commands_ and is valid only while that list is unchanged. "help" and
// "completion" are built in and not looked up here; null means that no such command exists.
const CommandSpec* CommandTree::Find(const std::string& name) const {
  for (const CommandSpec& c : commands_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Adds the two built-in commands to the table's own, so that the root usage and the suggestions
// cover both.
std::vector<CommandTree::Listed> CommandTree::Listing() const {
  std::vector<Listed> all;
  all.reserve(commands_.size() + 2);
  for (const CommandSpec& c : commands_) all.push_back({c.name, c.short_help});
  all.push_back({"help", "Help about any command"});
  all.push_back({"completion", "Generate the autocompletion script for the specified shell"});
  std::sort(all.begin(), all.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return all;
}

std::string CommandTree::RootUsage() const {
  std::vector<Listed> all = Listing();
  size_t pad = kMinNamePadding;
  for (const Listed& l : all) pad = std::max(pad, l.name.size());
  std::string out = "Usage:\n  " + root_name_ + " [command]\n\nAvailable Commands:\n";
  for (const Listed& l : all) out += "  " + core::PadRight(l.name, pad) + " " + l.short_help + "\n";
  out += "\nFlags:\n" + FlagUsages({}, root_name_);
  out += "\nUse \"" + root_name_ + " [command] --help\" for more information about a command.\n";
  return out;
}

std::string CommandTree::RootHelp() const { return root_long_ + "\n\n" + RootUsage(); }

std::string CommandTree::CommandUsage(const CommandSpec& c) const {
  return "Usage:\n  " + root_name_ + " " + c.name + " [flags]\n\nFlags:\n" +
         FlagUsages(c.flags, c.name);
}

std::string CommandTree::CommandHelp(const CommandSpec& c) const {
  const std::string& text = c.long_help.empty() ? c.short_help : c.long_help;
  return text + "\n\n" + CommandUsage(c);
}

// Offers names within two edits of the typed text, or names that begin with it, ignoring case.
// "hlep" is two replacements from "help"; "comp" is six edits from "completion" but is its
// beginning. The result starts with blank lines because it is appended to an error message, and it
// is empty when nothing is near.
std::string CommandTree::Suggestions(const std::string& typed) const {
  std::string out;
  for (const Listed& l : Listing()) {
    bool close = Levenshtein(core::AsciiStrToLower(typed), core::AsciiStrToLower(l.name)) <= 2;
    bool prefix = core::AsciiStrToLower(l.name).starts_with(core::AsciiStrToLower(typed));
    if (close || prefix) out += "\t" + l.name + "\n";
  }
  return out.empty() ? "" : "\n\nDid you mean this?\n" + out;
}

int CommandTree::Fail(const Error& e, Environment& env) const {
  if (e.As<SilentError>() == nullptr) *env.err << "Error: " << e.Message() << "\n";
  return 1;
}

int CommandTree::Run(const std::vector<std::string>& args, Environment& env) const {
  if (args.empty()) {
    *env.out << RootHelp();
    return 0;
  }
  const std::string& first = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "-h" || first == "--help") {
    *env.out << RootHelp();
    return 0;
  }
  // The help flags are handled above, so another flag before the command is an error. A lone "-"
  // is not taken for a flag and ends up as an unknown command.
  if (first.size() > 1 && first[0] == '-') {
    *env.err << RootUsage() << "\n";
    return Fail(Error::New("unknown flag: " + first), env);
  }
  // The built-in names are tested before Find, so a table entry with one of these names would not
  // be reached.
  if (first == "help") return RunHelp(rest, env);
  if (first == "completion") return RunCompletion(rest, env);
  if (const CommandSpec* c = Find(first)) return RunCommand(*c, rest, env);
  return Fail(Error::New("unknown command " + core::Quote(first) + " for " +
                         core::Quote(root_name_) + Suggestions(first)),
              env);
}

// Only the first argument selects the topic, except for "completion", which also looks at what
// follows. An unknown topic prints the root usage and returns 0, unlike an unknown command in Run.
int CommandTree::RunHelp(const std::vector<std::string>& args, Environment& env) const {
  if (args.empty()) {
    *env.out << RootHelp();
    return 0;
  }
  if (const CommandSpec* c = Find(args[0])) {
    *env.out << CommandHelp(*c);
    return 0;
  }
  if (args[0] == "help") {
    *env.out << "Help provides help for any command in the application.\nSimply type " +
                    root_name_ + " help [path to command] for full details.\n\nUsage:\n  " +
                    root_name_ + " help [command] [flags]\n\nFlags:\n" + FlagUsages({}, "help");
    return 0;
  }
  if (args[0] == "completion") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // Turns "help completion bash" into "completion bash --help", so both forms give the same
    // page.
    rest.emplace_back("--help");
    return RunCompletion(rest, env);
  }
  *env.out << "Unknown help topic [`" << args[0] << "`]\n" << RootUsage();
  return 0;
}

// A help flag counts at any position, so "--help bash" and "bash --help" both print the help for
// that shell. Help with an unknown shell or none gives the general page.
int CommandTree::RunCompletion(const std::vector<std::string>& args, Environment& env) const {
  const bool help = std::any_of(args.begin(), args.end(),
                                [](const std::string& a) { return a == "-h" || a == "--help"; });
  auto shell = std::find_if(args.begin(), args.end(),
                            [](const std::string& a) { return !a.starts_with('-'); });
  const bool known =
      shell != args.end() && std::find(kShells.begin(), kShells.end(), *shell) != kShells.end();
  if (help && known) {
    *env.out << CompletionHelp(*shell);
    return 0;
  }
  if (args.empty() || help) {
    *env.out << "Generate the autocompletion script for " << root_name_
             << " for the specified shell.\nSee each sub-command's help for details on how to use "
                "the generated script.\n\nUsage:\n  "
             << root_name_ << " completion [command]\n\nAvailable Commands:\n";
    for (const std::string& s : kShells) {
      *env.out << "  " << core::PadRight(s, kMinNamePadding)
               << " Generate the autocompletion script for " << s << "\n";
    }
    *env.out << "\nFlags:\n" << FlagUsages({}, "completion");
    return 0;
  }
  // Without a help flag the first argument itself must be a shell, and arguments after it are
  // ignored.
  if (std::find(kShells.begin(), kShells.end(), args[0]) == kShells.end()) {
    return Fail(Error::New("unknown command " + core::Quote(args[0]) + " for " +
                           core::Quote(root_name_ + " completion")),
                env);
  }
  *env.out << CompletionScript(args[0]);
  return 0;
}

int CommandTree::RunCommand(const CommandSpec& c, const std::vector<std::string>& args,
                            Environment& env) const {
  // One value per flag, in the table's order; CLI11 writes into them, so the
  // vector is never resized once the options are bound.
  std::vector<FlagValue> values;
  // The options below keep references to the elements, and a reallocation during emplace_back
  // would leave them dangling.
  values.reserve(c.flags.size());
  bool help = false;

  CLI::App app(c.short_help, root_name_ + " " + c.name);
  // Removes the built-in help flag, which would end the parse with an exception. The one added
  // below just sets `help`, and the page is printed later.
  app.set_help_flag();
  // Unknown arguments are collected instead of being refused by CLI11, so the loop after the parse
  // can word the errors itself.
  app.allow_extras();
  app.add_flag("-h,--help", help);
  for (const FlagSpec& f : c.flags) {
    const std::string name = "--" + f.name;
    switch (f.type) {
      case FlagType::kText:
        // The element's type must match the flag's type, since the command later receives the
        // values by position. Of repeated occurrences the last one counts.
        app.add_option(name, std::get<std::string>(values.emplace_back(f.default_value)))
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        break;
      case FlagType::kBool:
        app.add_flag(name, std::get<bool>(values.emplace_back(false)))
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        break;
      case FlagType::kList:
        // Values are split at commas and gathered over repeats, so "--labels a,b --labels c" gives
        // a, b, c. Without extra arguments, "--labels a b" takes only a and leaves b as a plain
        // word.
        app.add_option(name, std::get<std::vector<std::string>>(
                                 values.emplace_back(std::vector<std::string>())))
            ->delimiter(',')
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        break;
    }
  }

  auto usage_then = [&](const Error& e) {
    *env.err << CommandUsage(c) << "\n";
    return Fail(e, env);
  };
  try {
    std::vector<std::string> given = SplitEmptyValues(c.flags, args);
    // CLI11 takes the arguments of this overload from the back, so they are handed over in
    // reverse.
    std::vector<std::string> reversed(given.rbegin(), given.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // The arguments go in as typed, not in the split form, so that the message shows what the
    // operator wrote.
    return usage_then(Error::New(ErrorFromParser(e, app, c.flags, args)));
  }
  bool after_dashes = false;
  for (const std::string& extra : app.remaining()) {
    if (extra == "--") after_dashes = true;
    // Plain words, a lone "-" and whatever follows "--" are passed over without an error.
    if (after_dashes || extra.size() < 2 || extra[0] != '-') continue;
    if (extra[1] == '-')
      return usage_then(Error::New("unknown flag: " + extra.substr(0, extra.find('='))));
    return usage_then(
        Error::New("unknown shorthand flag: '" + extra.substr(1, 1) + "' in " + extra));
  }
  // Checked only after the parse and the search for unknown flags, so "--help --bogus" reports the
  // flag instead of printing help.
  if (help) {
    *env.out << CommandHelp(c);
    return 0;
  }
  // "--mode=a,,b" and "--mode=" name no empty mode.
  for (FlagValue& value : values) {
    // Only lists are filtered; a text flag given as "--name=" keeps its empty text.
    if (auto* items = std::get_if<std::vector<std::string>>(&value)) std::erase(*items, "");
  }

  Invocation inv(env, root_name_);
  core::Status s = c.run(inv, values);
  if (s) return 0;
  // The usage text comes before the error message. It is left out if the command silenced it
  // through its Invocation, or if the error is a silent one.
  if (!inv.UsageSilenced() && s.error().As<SilentError>() == nullptr) {
    *env.err << CommandUsage(c) << "\n";
  }
  return Fail(s.error(), env);
}

}  // namespace runner::cmd
