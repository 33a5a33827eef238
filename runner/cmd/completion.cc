// Shell-completion scripts generated from the command tree: command names at
// the first position, the command's flags after it.
#include <algorithm>

#include "core/text.h"
#include "runner/cmd/command.h"

namespace runner::cmd {

namespace {

// Turns each byte that is not a letter or digit into an underscore, so that the root name can be
// part of a shell function's name: "my-tool" gives "my_tool", and the function is then
// "_my_tool_complete".
std::string Identifier(const std::string& name) {
  std::string id = name;
  // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
  std::replace_if(
      id.begin(), id.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
      '_');
  return id;
}

// A single quote cannot appear inside a single-quoted shell word, so each one closes the word,
// adds an escaped quote and opens the word again: it's becomes 'it'\''s'.
std::string SingleQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// There is no error result: a shell other than bash, zsh and fish falls through to the PowerShell
// script, so a caller that wants unknown names refused has to check them first.
std::string CommandTree::CompletionScript(const std::string& shell) const {
  const std::string fn = "_" + Identifier(root_name_) + "_complete";
  std::vector<std::string> names;
  for (const Listed& l : Listing()) names.push_back(l.name);
  auto flags_of = [](const CommandSpec& c) {
    // The flag table has no entry for --help, so it is put in front by hand; the table's names
    // carry no dashes and get them here.
    std::vector<std::string> f{"--help"};
    for (const FlagSpec& s : c.flags) f.push_back("--" + s.name);
    return f;
  };
  const std::string all_names = core::JoinStrings(names, " ");
  std::string out;
  if (shell == "bash" || shell == "zsh") {
    // bashcompinit gives zsh the "complete" and "compgen" of bash, which lets both shells share
    // the function below. The #compdef tag has to be the script's first line for zsh to recognise
    // it.
    if (shell == "zsh")
      out += "#compdef " + root_name_ + "\nautoload -U +X bashcompinit && bashcompinit\n";
    out += "# " + shell + " completion for " + root_name_ + "\n";
    out += fn + "() {\n";
    out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
    // Word 0 is the program, so index 1 is the command still being typed; at later positions word
    // 1 selects the flags to offer.
    out += "    if [[ ${COMP_CWORD} -eq 1 ]]; then\n";
    out += "        COMPREPLY=($(compgen -W " + SingleQuoted(all_names) + " -- \"${cur}\"))\n";
    out += "        return 0\n    fi\n";
    out += "    case \"${COMP_WORDS[1]}\" in\n";
    for (const CommandSpec& c : commands_) {
      out += "        " + c.name + ") COMPREPLY=($(compgen -W " +
             SingleQuoted(core::JoinStrings(flags_of(c), " ")) + " -- \"${cur}\")) ;;\n";
    }
    // The loop above covers only commands given to Add, so the built-in help and completion need
    // branches of their own.
    out += "        help) COMPREPLY=($(compgen -W " + SingleQuoted(all_names) +
           " -- \"${cur}\")) ;;\n";
    out +=
        "        completion) COMPREPLY=($(compgen -W 'bash fish powershell zsh' -- \"${cur}\")) "
        ";;\n";
    out += "    esac\n    return 0\n}\n";
    // With "-o default" the shell falls back to file names when the function yields nothing: "./d"
    // typed after a flag matches no candidate and completes as a path.
    out += "complete -o default -F " + fn + " " + root_name_ + "\n";
    return out;
  }
  if (shell == "fish") {
    out += "# fish completion for " + root_name_ + "\n";
    for (const Listed& l : Listing()) {
      // "-f" keeps file names out while no command has been typed yet; the flag lines below omit
      // it, so paths stay available for flag values.
      out += "complete -c " + root_name_ + " -f -n '__fish_use_subcommand' -a " + l.name + " -d " +
             SingleQuoted(l.short_help) + "\n";
    }
    for (const CommandSpec& c : commands_) {
      for (const FlagSpec& s : c.flags) {
        out += "complete -c " + root_name_ + " -n '__fish_seen_subcommand_from " + c.name +
               "' -l " + s.name + " -d " + SingleQuoted(s.help) + "\n";
      }
    }
    return out;
  }
  // powershell
  out += "# powershell completion for " + root_name_ + "\n";
  out += "Register-ArgumentCompleter -Native -CommandName '" + root_name_ +
         "' -ScriptBlock {\n    param($wordToComplete, $commandAst, $cursorPosition)\n";
  out += "    $words = $commandAst.CommandElements | ForEach-Object { $_.ToString() }\n";
  out += "    $candidates = @(";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  out += ")\n";
  // The candidates start as the command names and are replaced only when word 1 is a whole command
  // name. A half-typed "ru" matches no case and is still completed from the names.
  out += "    if ($words.Count -gt 1) {\n        switch ($words[1]) {\n";
  for (const CommandSpec& c : commands_) {
    std::vector<std::string> f = flags_of(c);
    out += "            '" + c.name + "' { $candidates = @(";
    for (size_t i = 0; i < f.size(); ++i) out += (i ? ", '" : "'") + f[i] + "'";
    out += ") }\n";
  }
  out += "        }\n    }\n";
  out += "    $candidates | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n";
  out +=
      "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', "
      "$_)\n    }\n}\n";
  return out;
}

std::string CommandTree::CompletionHelp(const std::string& shell) const {
  std::string load;
  if (shell == "bash") {
    load = "To load completions in your current shell session:\n\n\tsource <(" + root_name_ +
           " completion bash)\n";
  } else if (shell == "zsh") {
    load =
        "To load completions in your current shell session (the completion system loaded with\n"
        "\"autoload -U compinit; compinit\"):\n\n\tsource <(" +
        root_name_ + " completion zsh)\n";
  } else if (shell == "fish") {
    load = "To load completions in your current shell session:\n\n\t" + root_name_ +
           " completion fish | source\n";
  } else {
    load = "To load completions in your current shell session:\n\n\t" + root_name_ +
           " completion powershell | Out-String | Invoke-Expression\n";
  }
  // Whatever name was passed is printed here as it stands, even where the last branch supplied the
  // PowerShell instructions.
  return "Generate the autocompletion script for " + shell + ".\n\n" + load + "\nUsage:\n  " +
         root_name_ + " completion " + shell + "\n\nFlags:\n  -h, --help   help for " + shell +
         "\n";
}

}  // namespace runner::cmd
