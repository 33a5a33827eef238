// A forward HTTP proxy on 127.0.0.1 that records what passes through it.
//
// A request for an absolute http:// URL ("GET http://jobs.example.test:8080/x")
// is sent on to 127.0.0.1 at the URL's port and the reply handed back; a
// CONNECT ("CONNECT jobs.example.test:8443") opens a tunnel to 127.0.0.1 at
// the port it names. The host name is never resolved, so a test reaches a
// loopback double through the proxy under a name that is not loopback's
// (a client never proxies a loopback address). A request the proxy cannot
// forward is answered 502; a tunnel it cannot open, 502 as well.
//
//   testsupport::RecordingProxy proxy;
//   ... set http_proxy=proxy.Url() for the code under test ...
//   EXPECT_EQ(proxy.Requests()[0].target, "http://jobs.example.test:8080/x");
#pragma once

#include <string>
#include <vector>

#include "testsupport/http_server.h"

namespace testsupport {

class RecordingProxy {
 public:
  RecordingProxy();

  // "http://127.0.0.1:<port>"
  std::string Url() const { return server_.Url(); }
  // Every request that reached the proxy, in arrival order: the method and
  // the target as sent (an absolute URL, or host:port for a CONNECT).
  std::vector<HttpRequest> Requests() const { return server_.Requests(); }

 private:
  HttpServer server_;
};

}  // namespace testsupport
