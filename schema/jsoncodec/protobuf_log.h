// Routes the protobuf library's own log lines into the process logger
// instead of standard error.
#pragma once

namespace schema::jsoncodec {

// Installs the route; calling it again changes nothing. The codec installs it
// on first use; start-up may call it earlier so that schema registration
// messages are routed too.
void RouteProtobufLogs();

}  // namespace schema::jsoncodec
