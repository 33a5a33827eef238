// Routes the protobuf library's own log lines into the process logger
// instead of standard error.
#pragma once

namespace runner::logging {

// Installs the route; calling it again changes nothing. The program installs
// it before the schema start-up, so that registration messages are routed too.
void RouteProtobufLogs();

}  // namespace runner::logging
