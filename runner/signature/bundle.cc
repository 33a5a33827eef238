// Reading the signature out of a ".sigstore.json" bundle, and its Base64.
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

#include "runner/signature/verifier.h"

namespace runner::signature {
namespace {

using Json = nlohmann::ordered_json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string JsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

core::Error TypeError(const Json& value, std::string_view field, std::string_view want) {
  return core::Error::New("cannot unmarshal " + JsonTypeName(value) + " into field " +
                          std::string(field) + " of type " + std::string(want));
}

// Reads a text member into `out`; null leaves it as it was.
core::Status ReadText(const Json& value, std::string_view field, std::string& out) {
  if (value.is_null()) return core::Ok();
  if (!value.is_string()) return core::Fail(TypeError(value, field, "string"));
  out = value.get<std::string>();
  return core::Ok();
}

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
  Json root;
  try {
    root = Json::parse(document);
  } catch (const Json::exception& e) {
    return core::Fail(e.what());
  }
  if (root.is_null()) return std::string();
  if (!root.is_object()) return core::Fail(TypeError(root, "bundle", "object"));

  // Members are taken in document order, so the last of several spellings
  // of one name wins.
  std::string message_signature, base64_signature;
  for (const auto& [key, value] : root.items()) {
    if (EqualFold(key, "base64Signature")) {
      if (auto s = ReadText(value, "base64Signature", base64_signature); !s)
        return core::Fail(s.error());
    } else if (EqualFold(key, "messageSignature")) {
      if (value.is_null()) continue;
      if (!value.is_object()) return core::Fail(TypeError(value, "messageSignature", "object"));
      for (const auto& [inner_key, inner] : value.items()) {
        if (!EqualFold(inner_key, "signature")) continue;
        if (auto s = ReadText(inner, "messageSignature.signature", message_signature); !s) {
          return core::Fail(s.error());
        }
      }
    }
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
