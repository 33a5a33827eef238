// A release-server double on the loopback test server: files by path, each
// with its status, headers and body, signed executables with their
// ".sigstore.json" bundles, large generated bodies streamed in pieces, and
// scripted failures (404, 500, delays) per path.
//
//   testsupport::ReleaseServer releases;
//   releases.PutSigned("/pub/tool/1.0/tool", "#!/bin/sh\n", key);
//   ... fetch releases.Url() + "/pub/tool/1.0/tool" ...
//   EXPECT_EQ(releases.Count("/pub/tool/1.0/tool"), 1);
#pragma once

#include <cstdint>
#include <string>

#include "testsupport/http_server.h"
#include "testsupport/signing.h"

namespace testsupport {

class ReleaseServer {
 public:
  ReleaseServer();

  // "http://127.0.0.1:<port>".
  std::string Url() const { return server_.Url(); }

  // Serves `path` with 200 and `body` (the latest Put of a path wins).
  void Put(const std::string& path, std::string body, Headers headers = {});
  // Serves `path` with any reply: a 404, a 500, a delay, a dropped connection.
  void Script(const std::string& path, HttpReply reply);
  // Serves `path` and, beside it, "<path>.sigstore.json" signed by `key`.
  void PutSigned(const std::string& path, std::string body, const TestKey& key,
                 BundleForm form = BundleForm::kMessageSignature);
  // Serves `size` bytes of `fill` at `path`, generated and sent in pieces
  // (chunked), so a gigabyte costs no memory here.
  void PutGenerated(const std::string& path, uint64_t size, char fill = 'x');

  // How many GET requests reached `path`.
  int Count(const std::string& path) const;
  // Every request so far, the whole server's.
  int Total() const { return static_cast<int>(server_.Requests().size()); }

  HttpServer& server() { return server_; }

 private:
  HttpServer server_;
};

}  // namespace testsupport
