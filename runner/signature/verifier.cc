#include "runner/signature/verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "core/durable_file.h"
#include "core/osfile.h"
#include "runner/crypto/keys.h"
#include "runner/crypto/rs256.h"
#include "runner/logging/logger.h"

namespace runner::signature {
namespace {

// A GET whose body is handed over piece by piece. It stops at the first
// non-200 head, so an error page is never read whole.
struct StreamedGet {
  std::optional<int> status;
  std::optional<core::Error> stop;  // why the body callback ended the exchange
};

httpclient::Request GetRequest(const std::string& url, std::chrono::nanoseconds timeout) {
  httpclient::Request request;
  request.method = "GET";
  request.url = url;
  request.timeout = timeout;
  return request;
}

}  // namespace

Verifier::Verifier(std::shared_ptr<httpclient::Transport> transport,
                   std::chrono::nanoseconds timeout, std::string public_key_pem,
                   VerifierLimits limits)
    : transport_(std::move(transport)),
      timeout_(timeout),
      public_key_pem_(std::move(public_key_pem)),
      limits_(limits) {}

core::Result<core::StagingFile> Verifier::DownloadExecutable(const core::Context& ctx,
                                                             const std::string& url,
                                                             const std::string& dir,
                                                             const std::string& pattern) {
  const std::string prefix = pattern + ".";
  const std::string shown = dir + "/" + prefix + "*";
  // What downloads of killed processes left (a kill while the file had its
  // name, or on a file system that gives it one at once). A directory
  // that cannot be read fails the create below with its own error.
  (void)core::RemoveStaleFiles(dir, prefix);
  std::optional<core::StagingFile> file;
  uint64_t copied = 0;
  StreamedGet get;
  // Distinguishes our own reasons for ending the exchange from the transport's.
  const core::Error kStopped = core::Error::New("download stopped");
  std::optional<core::Error> create_error, write_error;
  bool oversized = false;
  // Mode 0600 while unverified. Where the file system allows it the file
  // has no name while it is fetched: a download cut off by a kill leaves
  // nothing behind.
  auto create = [&]() -> core::Status {
    auto made = core::StagingFile::Create(dir, prefix, 0600, shown);
    if (!made) return core::Fail(made.error());
    file.emplace(std::move(*made));
    return core::Ok();
  };

  httpclient::Request request = GetRequest(url, timeout_);
  request.on_body = [&](const httpclient::Response& head, std::string_view piece) -> core::Status {
    get.status = head.status;
    if (head.status != 200) return core::Fail(kStopped);
    if (!file) {
      if (auto s = create(); !s) {
        create_error = s.error();
        return core::Fail(kStopped);
      }
    }
    // Keep at most one byte past the limit: enough to know it was exceeded.
    uint64_t room = limits_.max_executable + 1 - copied;
    if (piece.size() > room) piece = piece.substr(0, room);
    if (auto s = file->Write(piece); !s) {
      write_error = s.error();
      return core::Fail(kStopped);
    }
    copied += piece.size();
    if (copied > limits_.max_executable) {
      oversized = true;
      return core::Fail(kStopped);
    }
    return core::Ok();
  };
  auto response = transport_->RoundTrip(ctx, request);
  if (response && !get.status) get.status = response->status;

  if (create_error) return core::Fail(core::Wrap(*create_error, "failed to create temp file"));
  if (write_error) return core::Fail(core::Wrap(*write_error, "failed to write binary"));
  if (oversized) {
    return core::Fail("binary exceeds maximum size (" + std::to_string(limits_.max_executable) +
                      " bytes)");
  }
  if (!response && !response.error().Is(kStopped)) {
    // A failure once the body had started is a failed copy, not a failed request.
    if (file) return core::Fail(core::Wrap(response.error(), "failed to write binary"));
    return core::Fail(core::Wrap(response.error(), "failed to download binary"));
  }
  if (*get.status != 200) {
    return core::Fail("failed to download " + url + ": HTTP " + std::to_string(*get.status));
  }
  if (!file) {
    // An empty executable: nothing came through the body callback.
    if (auto s = create(); !s)
      return core::Fail(core::Wrap(s.error(), "failed to create temp file"));
  }
  if (auto s = file->CloseForWriting(); !s) {
    return core::Fail(core::Wrap(s.error(), "failed to close binary file"));
  }
  // From here it has a name (checked and run by path); it stays locked
  // while the caller holds it, so no other process's clean-up takes it.
  auto path = file->Link();
  if (!path) return core::Fail(core::Wrap(path.error(), "failed to create temp file"));

  if (auto s = VerifyFile(ctx, url + ".sigstore.json", *path); !s) {
    return core::Fail(core::Wrap(s.error(), "signature verification failed"));
  }
  if (::chmod(path->c_str(), 0755) != 0) {
    return core::Fail(
        core::Wrap(core::OsError("chmod", *path, errno), "failed to set binary permissions"));
  }
  return std::move(*file);
}

core::Status Verifier::VerifyFile(const core::Context& ctx, const std::string& signature_url,
                                  const std::string& path) {
  auto signature = DownloadSignature(ctx, signature_url);
  if (!signature) return core::Fail(signature.error());
  auto digest = crypto::Sha256File(path);
  if (!digest) return core::Fail(digest.error());
  auto key = crypto::ParsePublicKey(public_key_pem_);
  if (!key) return core::Fail(key.error());
  if (auto s = crypto::VerifyRs256(key->get(), *digest, *signature); !s) return s;
  logging::Debug("Signature verified successfully");
  return core::Ok();
}

core::Result<std::string> Verifier::DownloadSignature(const core::Context& ctx,
                                                      const std::string& url) {
  std::string body;
  StreamedGet get;
  const core::Error kStopped = core::Error::New("download stopped");
  bool oversized = false;

  httpclient::Request request = GetRequest(url, timeout_);
  request.on_body = [&](const httpclient::Response& head, std::string_view piece) -> core::Status {
    get.status = head.status;
    if (head.status != 200) return core::Fail(kStopped);
    size_t room = limits_.max_bundle + 1 - body.size();
    body.append(piece.substr(0, std::min(room, piece.size())));
    if (body.size() > limits_.max_bundle) {
      oversized = true;
      return core::Fail(kStopped);
    }
    return core::Ok();
  };
  auto response = transport_->RoundTrip(ctx, request);
  if (response && !get.status) get.status = response->status;
  if (!response && !response.error().Is(kStopped)) {
    if (get.status) return core::Fail(core::Wrap(response.error(), "failed to read signature"));
    return core::Fail(core::Wrap(response.error(), "failed to download signature"));
  }
  if (*get.status != 200) {
    return core::Fail("failed to download signature from " + url + ": HTTP " +
                      std::to_string(*get.status));
  }
  if (oversized) {
    return core::Fail("sigstore bundle exceeds maximum size (" +
                      std::to_string(limits_.max_bundle) + " bytes)");
  }
  auto encoded = BundleSignature(body);
  if (!encoded) return core::Fail(core::Wrap(encoded.error(), "failed to parse sigstore bundle"));
  if (encoded->empty()) {
    return core::Fail(
        "sigstore bundle missing signature fields (messageSignature.signature or "
        "base64Signature)");
  }
  logging::Debug("Downloaded sigstore bundle");
  auto decoded = DecodeBase64(*encoded);
  if (!decoded) return core::Fail(core::Wrap(decoded.error(), "failed to decode signature"));
  return decoded;
}

}  // namespace runner::signature
