#include "runner/cmd/commands.h"
#include "runner/httpclient/curl_transport.h"
#include "schema/registration.h"

int main(int argc, char** argv) {
  // Before any thread starts: libcurl's global set-up and SIGPIPE ignored.
  runner::httpclient::InitProcess();
  // Every schema is registered, in its fixed order, before any command runs.
  schema::RegisterSchemas();
  return runner::cmd::Execute(argc, argv);
}
