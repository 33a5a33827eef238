#include "runner/crypto/pem.h"

#include "core/base64.h"

namespace runner::crypto {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

std::string_view NextLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// A PEM body: standard Base64 with padding, line breaks and blanks skipped.
std::optional<std::string> DecodeBody(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\t') compact.push_back(c);
  }
  auto bytes =
      core::Base64Decode(compact, core::Base64Alphabet::kStandard, core::Base64Padding::kPadded);
  if (!bytes) return std::nullopt;
  return *std::move(bytes);
}

}  // namespace

std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text) {
  for (size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    // A block starts at the beginning of a line.
    if (at != 0 && text[at - 1] != '\n') continue;
    std::string_view rest = text.substr(at);
    std::string_view first = NextLine(rest);
    if (!first.ends_with(kDashes) || first.size() < kBegin.size() + kDashes.size()) continue;
    std::string type(first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size()));
    std::string end_line = "-----END " + type + "-----";

    // Headers ("Name: value" lines up to a blank line) are skipped.
    std::string_view body_start = rest;
    {
      std::string_view probe = rest;
      std::string_view line = NextLine(probe);
      if (line.find(':') != std::string_view::npos) {
        while (!probe.empty() && !line.empty()) line = NextLine(probe);
        body_start = probe;
      }
    }
    size_t end = body_start.find(end_line);
    if (end == std::string_view::npos) continue;
    auto bytes = DecodeBody(body_start.substr(0, end));
    if (!bytes) continue;
    return PemBlock{std::move(type), std::move(*bytes)};
  }
  return std::nullopt;
}

}  // namespace runner::crypto
