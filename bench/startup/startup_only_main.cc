// The start-up and nothing after it, loading the executable's shared
// libraries: the schema start-up with the structured logging library's at
// its place.
#include "core/clock.h"
#include "schema/startup/startup.h"
#include "structlog/init.h"

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : nullptr;
  const schema::startup::StartupHook hooks[] = {
      {"api.scm.event", [program] { structlog::StartUp(program, {.clock = core::RealClock()}); }}};
  schema::startup::Startup(hooks);
  return 0;
}
