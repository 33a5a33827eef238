#include "runner/output/http_uploader.h"

#include <utility>

#include "runner/httpclient/curl_transport.h"

namespace runner::output {

namespace {

constexpr std::string_view kOp = "Put";
constexpr std::string_view kRedacted = "[redacted]";

// Marks the transport failure of an upload; SanitizeUrlError looks for it.
struct UrlErrorDetail : core::ErrorDetail {
  UrlErrorDetail(std::string op, core::Error cause) : op(std::move(op)), cause(std::move(cause)) {}
  std::string op;
  core::Error cause;
};

// The store's answer to a refused upload.
struct StatusDetail : core::ErrorDetail {
  explicit StatusDetail(int status) : status(status) {}
  int status;
};

void ReplaceAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + kRedacted.size())) {
    text.replace(at, what.size(), kRedacted);
  }
}

// `text` without the URL, its query, or the URL up to its query.
std::string Redact(std::string text, std::string_view url) {
  ReplaceAll(text, url);
  if (size_t q = url.find('?'); q != std::string_view::npos) {
    ReplaceAll(text, url.substr(q + 1));
    ReplaceAll(text, url.substr(0, q));
  }
  return text;
}

// The failure below the transport's "<Op> \"<url>\": " layer, without any
// trace of the URL.
core::Error TransportCause(const core::Error& err, std::string_view url) {
  core::Error cause = err;
  if (err.Causes().size() == 1) {
    const std::string& inner = err.Causes()[0].Message();
    const std::string& outer = err.Message();
    if (outer.size() > inner.size() + 2 &&
        outer.compare(outer.size() - inner.size() - 2, std::string::npos, ": " + inner) == 0) {
      cause = err.Causes()[0];
    }
  }
  std::string text = Redact(cause.Message(), url);
  if (text == cause.Message()) return cause;
  return core::Error::Wrapped(std::move(text), cause);
}

}  // namespace

DefaultHttpUploader::DefaultHttpUploader(std::shared_ptr<httpclient::Transport> transport)
    : transport_(transport ? std::move(transport) : httpclient::DefaultTransport()) {}

core::Status DefaultHttpUploader::Upload(const core::Context& ctx, const std::string& url,
                                         std::string_view data) {
  httpclient::Request request;
  request.method = "PUT";
  request.url = url;
  // `data` outlives the call: sent from where it is, not copied.
  request.borrowed_body = data;
  request.timeout = kRequestTimeout;
  request.headers = {{"Content-Type", "application/gzip"}, {"Content-Encoding", "gzip"}};
  // Keep only the start of the reply body, all an error text needs, with
  // room for a whole echo of the URL to be found and redacted.
  const size_t keep = kMaxErrorBody + url.size();
  std::string body;
  bool body_cut = false;
  request.on_body = [&](const httpclient::Response&, std::string_view piece) -> core::Status {
    size_t room = keep - body.size();
    if (piece.size() > room) body_cut = true;
    body.append(piece.substr(0, room));
    return core::Ok();
  };

  core::Result<httpclient::Response> response = transport_->RoundTrip(ctx, request);
  if (!response) {
    core::Error cause = TransportCause(response.error(), url);
    std::string text = std::string(kOp) + " " + std::string(kRedacted) + ": " + cause.Message();
    core::Error url_error = core::Error::Wrapped(
        std::move(text), cause, std::make_shared<UrlErrorDetail>(std::string(kOp), cause));
    return core::Fail(core::Wrap(url_error, "upload failed"));
  }
  if (response->status == 200 || response->status == 204) return core::Ok();
  // Some stores echo the request back in their error document.
  body = Redact(std::move(body), url);
  if (body.size() > kMaxErrorBody) {
    body.resize(kMaxErrorBody);
    body_cut = true;
  }
  if (body_cut) body += "...";
  return core::Fail(core::Error::WithDetail(
      "upload failed with status " + std::to_string(response->status) + ": " + body,
      std::make_shared<StatusDetail>(response->status)));
}

std::optional<int> UploadStatus(const core::Error& err) {
  if (const auto* d = err.As<StatusDetail>()) return d->status;
  return std::nullopt;
}

core::Error SanitizeUrlError(const core::Error& err) {
  const auto* d = err.As<UrlErrorDetail>();
  if (d == nullptr) return err;
  return core::Error::Wrapped(d->op + " " + std::string(kRedacted) + ": " + d->cause.Message(),
                              d->cause);
}

}  // namespace runner::output
