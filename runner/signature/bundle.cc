// Reading the signature out of a ".sigstore.json" bundle, and its Base64.
#include <array>
#include <string>

#include "runner/claims/json_fields.h"
#include "runner/signature/verifier.h"

namespace runner::signature {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

core::Result<std::string> BundleSignature(std::string_view document) {
  namespace json = claims::json;
  auto root = json::Parse(document);
  if (!root) return core::Fail(root.error());
  std::string message_signature, base64_signature;
  const json::Field message_fields[] = {
      json::TextField("MessageSignature", "signature", &message_signature)};
  const json::Field bundle_fields[] = {
      {"messageSignature",
       [&](const json::Value& v) {
         return json::DecodeRecord(v, "MessageSignature", message_fields);
       }},
      json::TextField("SigstoreBundle", "base64Signature", &base64_signature),
  };
  if (auto s = json::DecodeRecord(*root, "SigstoreBundle", bundle_fields); !s) {
    return core::Fail(s.error());
  }
  return message_signature.empty() ? base64_signature : message_signature;
}

core::Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::array<int, 4> quad{};
  size_t filled = 0;
  size_t padding = 0;
  size_t quad_start = 0;
  auto illegal = [](size_t at) {
    return core::Fail("illegal base64 data at input byte " + std::to_string(at));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (filled == 0) quad_start = i;
    if (c == '=') {
      // Padding only in the last two places of a group, and nothing after it.
      if (filled < 2) return illegal(i);
      ++padding;
      quad[filled++] = 0;
    } else {
      int v = Base64Value(c);
      if (v < 0 || padding > 0) return illegal(i);
      quad[filled++] = v;
    }
    if (filled == 4) {
      uint32_t bits = (uint32_t(quad[0]) << 18) | (uint32_t(quad[1]) << 12) |
                      (uint32_t(quad[2]) << 6) | uint32_t(quad[3]);
      out.push_back(static_cast<char>(bits >> 16));
      if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
      if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
      filled = 0;
      if (padding > 0) {
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return illegal(j);
        }
        return out;
      }
    }
  }
  if (filled != 0) return illegal(padding > 0 ? quad_start : text.size());
  return out;
}

}  // namespace runner::signature
