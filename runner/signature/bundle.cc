// Reading the signature out of a ".sigstore.json" bundle, and its Base64.
#include <string>

#include "core/base64.h"
#include "runner/json/fields.h"
#include "runner/signature/verifier.h"

namespace runner::signature {

// The signature can stand in two places, nested under messageSignature or at the top level as
// base64Signature. It is returned as written, not decoded.
core::Result<std::string> BundleSignature(std::string_view document) {
  auto root = json::Parse(document, json::SyntaxErrors::kQuoted);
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
  // The nested signature wins when both are present. With neither, the result is an empty text and
  // not an error, so the caller has to expect one.
  return message_signature.empty() ? base64_signature : message_signature;
}

core::Result<std::string> DecodeBase64(std::string_view text) {
  // Reads the standard alphabet, with "+" and "/", and its padding.
  return core::Base64Decode(text, core::Base64Alphabet::kStandard, core::Base64Padding::kPadded);
}

}  // namespace runner::signature
