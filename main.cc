#include "runner/cmd/commands.h"
#include "runner/httpclient/curl_transport.h"

int main(int argc, char** argv) {
  // Before any thread starts: libcurl's global set-up and SIGPIPE ignored.
  runner::httpclient::InitProcess();
  return runner::cmd::Execute(argc, argv);
}
