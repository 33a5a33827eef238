/*
 * Checks text strictly against one base64 form, rewrites it into the padded standard alphabet and
 * lets OpenSSL decode that; empty text gives an empty string, not nullopt.
 */
#include "testsupport/base64.h"

#include <openssl/evp.h>

namespace testsupport {

std::optional<std::string> DecodeBase64(std::string_view text, Base64Form form) {
  const bool url = form != Base64Form::kStandard;
  const bool padded = form != Base64Form::kRawUrl;
  // Strips two '=' at most; a third stays in the body and fails the alphabet check below.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 0 && !padded) return std::nullopt;
  std::string_view body = text.substr(0, text.size() - pad);

  // OpenSSL decodes the standard alphabet with full padding; the forms are
  // told apart here, so each one accepts only its own characters.
  std::string standard;
  standard.reserve(text.size() + 2);
  for (char c : body) {
    const bool common = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (common) {
      standard.push_back(c);
    } else if (c == (url ? '-' : '+')) {
      standard.push_back('+');
    } else if (c == (url ? '_' : '/')) {
      standard.push_back('/');
    } else {
      return std::nullopt;
    }
  }
  if (padded && (body.size() + pad) % 4 != 0) return std::nullopt;
  // A lone leftover character holds 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return std::nullopt;
  const size_t missing = (4 - body.size() % 4) % 4;
  if (padded && missing != pad) return std::nullopt;
  standard.append(missing, '=');

  std::string out(standard.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(standard.data()),
                          static_cast<int>(standard.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut here: "aGk=" decodes to 3 bytes,
  // less 1 missing, which leaves "hi".
  out.resize(static_cast<size_t>(n) - missing);
  return out;
}

}  // namespace testsupport
