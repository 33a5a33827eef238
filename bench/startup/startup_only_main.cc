// The start-up and nothing after it, with the executable's libraries: the
// schema start-up with the structured logging library's at its place.
#include "linked_libraries.h"
#include "schema/startup/startup.h"
#include "structlog/init.h"

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : nullptr;
  const schema::startup::StartupHook hooks[] = {
      {"api.scm.event", [program] { structlog::StartUp(program); }}};
  schema::startup::Startup(hooks);
  return bench_startup::KeepLibraries();
}
