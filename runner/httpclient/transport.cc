#include "runner/httpclient/transport.h"

#include <algorithm>
#include <cctype>

namespace runner::httpclient {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) return v;
  }
  return std::nullopt;
}

void SetHeader(Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view RequestBody(const Request& request) {
  return request.borrowed_body.empty() ? std::string_view(request.body) : request.borrowed_body;
}

bool IsResponseBodyError(const core::Error& err) { return err.As<ResponseBodyError>() != nullptr; }

}  // namespace runner::httpclient
