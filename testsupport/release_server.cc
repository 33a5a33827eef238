/*
 * Turns each kind of file into a GET route on the test server: fixed replies are handed over
 * whole, generated ones are produced while they are sent. Counts come from the server's own record
 * of requests.
 */
#include "testsupport/release_server.h"

#include <algorithm>

namespace testsupport {

ReleaseServer::ReleaseServer() = default;

void ReleaseServer::Put(const std::string& path, std::string body, Headers headers) {
  server_.Reply("GET", path,
                HttpReply{.status = 200, .headers = std::move(headers), .body = std::move(body)});
}

void ReleaseServer::Script(const std::string& path, HttpReply reply) {
  server_.Reply("GET", path, std::move(reply));
}

void ReleaseServer::PutSigned(const std::string& path, std::string body, const TestKey& key,
                              BundleForm form) {
  // The bundle is made from body, so this must come before the move on the next line.
  Put(path + ".sigstore.json", SignedBundle(key, body, form));
  Put(path, std::move(body));
}

void ReleaseServer::PutGenerated(const std::string& path, uint64_t size, char fill) {
  // Size and fill are captured by copy because the handler runs after this call has returned.
  server_.HandleStream("GET", path, [size, fill](const HttpRequest&, HttpStream& stream) {
    const std::string piece(64 * 1024, fill);
    if (!stream.Start(200)) return;
    for (uint64_t sent = 0; sent < size;) {
      // A size of 100000 goes out as 65536 and then 34464 bytes.
      uint64_t n = std::min<uint64_t>(piece.size(), size - sent);
      if (!stream.Write(std::string_view(piece).substr(0, n))) return;
      sent += n;
    }
  });
}

int ReleaseServer::Count(const std::string& path) const {
  return static_cast<int>(server_.Requests("GET", path).size());
}

}  // namespace testsupport
