/*
 * Builds the version subcommand, whose handler prints a line with the program's root name and then
 * a table of build facts, with the compiler and architecture rows chosen by the preprocessor.
 */
#include <ostream>

#include "core/text.h"
#include "runner/cmd/commands.h"
#include "runner/version/build_settings.h"

namespace runner::cmd {

namespace {

// Clang defines __GNUC__ as well, so its own macro has to be tested first or a clang build would
// report itself as g++.
std::string Toolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

std::string Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

core::Status PrintVersion(Invocation& inv, const NoFlags&) {
  std::ostream& out = *inv.Env().out;
  out << inv.RootName() << ": Connecting your infrastructure to " << version::kProductName
      << "\n\n";
  const std::pair<std::string, std::string> rows[] = {
      {"Version", std::string(version::kAppVersion)},
      {"Branch", std::string(version::kAppBranch)},
      {"Commit SHA", std::string(version::kAppCommitSha)},
      {"Build", std::string(version::kAppBuild)},
      {"Compiler", Toolchain()},
      {"OS", "linux"},
      {"Arch", Architecture()},
  };
  // The longest label sets the column: "Commit SHA" has 10 characters, so labels are padded to 11
  // and the colons line up.
  size_t width = 0;
  for (const auto& [label, value] : rows) width = std::max(width, label.size());
  for (const auto& [label, value] : rows) {
    out << core::PadRight(label, width + 1) << ": " << value << "\n";
  }
  return core::Ok();
}

}  // namespace

CommandSpec VersionCommand() {
  return Command<NoFlags>("version", "Show Tollmarsh Vanto Varn Runner version", "", {},
                          PrintVersion);
}

}  // namespace runner::cmd
