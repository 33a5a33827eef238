// The HTTP PUT of one gzip chunk to a pre-signed object-store URL.
//
// A pre-signed URL is a credential (its query carries the signature), so no
// error of this file names it: a transport failure reads
// "upload failed: Put [redacted]: <cause>", and SanitizeUrlError reduces it
// to "Put [redacted]: <cause>".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "runner/httpclient/transport.h"

namespace runner::output {

class HttpUploader {
 public:
  virtual ~HttpUploader() = default;
  virtual core::Status Upload(const core::Context& ctx, const std::string& url,
                              std::string_view data) = 0;
};

// PUTs with Content-Type and Content-Encoding gzip; 200 and 204 are success,
// every other status (201 too) an error carrying the start of the reply.
class DefaultHttpUploader : public HttpUploader {
 public:
  // The platform's default transport when `transport` is null; not the
  // runner's user-agent transport, the object store is not the job service.
  explicit DefaultHttpUploader(std::shared_ptr<httpclient::Transport> transport = nullptr);

  core::Status Upload(const core::Context& ctx, const std::string& url,
                      std::string_view data) override;

  // Overall limit of one request.
  static constexpr std::chrono::seconds kRequestTimeout{30};
  // How much of an error reply goes into the error text.
  static constexpr size_t kMaxErrorBody = 1024;

 private:
  std::shared_ptr<httpclient::Transport> transport_;
};

// The status of a store's answer other than 200 and 204 that failed an
// upload (inside any wrapping); nothing for any other failure.
std::optional<int> UploadStatus(const core::Error& err);

// A transport failure of an upload, whatever wraps it, becomes
// "<Op> [redacted]: <cause>"; any other error comes back unchanged.
core::Error SanitizeUrlError(const core::Error& err);

}  // namespace runner::output
