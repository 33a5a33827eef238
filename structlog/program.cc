/*
 * Keeps one mutex-guarded program name for the process and derives such a name from a command's
 * first argument.
 */
#include "structlog/program.h"

#include "core/mutex.h"
#include "core/path.h"

namespace structlog {
namespace {

struct Program {
  core::Mutex mu;
  std::string name GUARDED_BY(mu);
};

Program& TheProgram() {
  static auto* program = new Program();  // never destroyed: read by late threads
  return *program;
}

}  // namespace

std::string BinaryName(std::string_view argv0) {
  const std::string clean = core::CleanPath(argv0);
  const size_t slash = clean.rfind('/');
  // Without a slash the whole cleaned path is the name; for "/" the substring starts at the end
  // and is empty.
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string ProgramName() {
  Program& p = TheProgram();
  core::MutexLock lock(p.mu);
  return p.name;
}

void SetProgramName(std::string name) {
  Program& p = TheProgram();
  core::MutexLock lock(p.mu);
  p.name = std::move(name);
}

}  // namespace structlog
