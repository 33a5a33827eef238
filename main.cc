// The program: the process set-up every command needs (standard streams
// open, SIGPIPE ignored, the real clock's thread, libprotobuf's lines routed
// into the process logger), the schema start-up (schema::startup::Startup: every schema file
// registered and the API packages' start-up tables, with the structured
// logging library's start-up hooked in at api.scm.event's place), then the
// command tree (runner::cmd::Execute).
#include <cstdio>

#include "core/clock.h"
#include "core/osfile.h"
#include "runner/cmd/commands.h"
#include "runner/httpclient/curl_transport.h"
#include "runner/logging/protobuf_log.h"
#include "schema/startup/startup.h"
#include "structlog/init.h"

int main(int argc, char** argv) {
  // Standard output and error are never a file of ours by accident.
  if (core::Status streams = core::OpenStandardDescriptors(); !streams) {
    std::fprintf(stderr, "Error: %s\n", streams.error().Message().c_str());
    return 1;
  }
  // Before any thread starts: SIGPIPE ignored. libcurl's global set-up
  // waits for the first HTTP transport, so `version` and `--help` skip it.
  runner::httpclient::InitProcess();
  // Deadlines run on the clock's own thread; a process that cannot start
  // one learns it here, once, and not at its first time-out.
  if (core::Status clock = core::StartRealClock(); !clock) {
    std::fprintf(stderr, "Error: %s\n", clock.error().Message().c_str());
    return 1;
  }
  // libprotobuf's own messages (registration included) go through the
  // process logger, never raw to standard error.
  runner::logging::RouteProtobufLogs();
  // Every schema is registered, in its fixed order, with each API package's
  // start-up tables, before any command runs; the structured logging
  // library starts at its place among the packages.
  const char* program = argc > 0 ? argv[0] : nullptr;
  const schema::startup::StartupHook hooks[] = {
      {"api.scm.event", [program] { structlog::StartUp(program, {.clock = core::RealClock()}); }}};
  schema::startup::Startup(hooks);
  return runner::cmd::Execute(argc, argv);
}
