/*
 * Searches and rewrites header lists, picks which of a request's two body fields is sent, and
 * recognises body failures by their error detail.
 */
#include "runner/httpclient/transport.h"

#include "core/text.h"

namespace runner::httpclient {

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (core::EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

void SetHeader(Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return core::EqualsIgnoreCase(h.first, name); });
  // The new entry goes last, whatever position the erased ones had.
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view RequestBody(const Request& request) {
  // An empty borrowed body counts as unset.
  return request.borrowed_body.empty() ? std::string_view(request.body) : request.borrowed_body;
}

bool IsResponseBodyError(const core::Error& err) { return err.As<ResponseBodyError>() != nullptr; }

}  // namespace runner::httpclient
