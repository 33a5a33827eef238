/*
 * Decodes UTF-8 one sequence at a time and builds the whole-text check, the repair and the check
 * of split texts on that one decoder. A length of 0 means a bad or cut-off sequence, and
 * code_point is then left as it was. The checker keeps such a tail of up to three bytes in carry_
 * and tries it again with the next piece's bytes, so pieces must be fed in order.
 */
#include "core/utf8.h"

namespace core {

// The caller keeps i below text.size(): the first byte is read before any length check.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t& code_point) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = b(0);
  size_t left = text.size() - i;
  if (c < 0x80) {
    code_point = c;
    return 1;
  }
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    code_point = ((c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Three bytes can also spell too small a value or a surrogate: E0 80 80 gives 0 and ED A0 80
    // gives U+D800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    code_point = r;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    code_point = r;
    return 4;
  }
  return 0;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t n = DecodeUtf8(text, i, r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t n = DecodeUtf8(text, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void Utf8Checker::Feed(std::string_view piece) {
  char32_t r;
  while (valid_ && carry_size_ > 0 && !piece.empty()) {
    // One byte at a time, until the carried sequence is whole or cannot be.
    carry_[carry_size_++] = piece.front();
    piece.remove_prefix(1);
    if (DecodeUtf8(std::string_view(carry_, carry_size_), 0, r) != 0) {
      carry_size_ = 0;
    } else if (carry_size_ == sizeof carry_) {
      // No sequence is longer than four bytes, so more input cannot help.
      valid_ = false;
    }
  }
  for (size_t i = 0; valid_ && i < piece.size();) {
    const size_t n = DecodeUtf8(piece, i, r);
    if (n != 0) {
      i += n;
      continue;
    }
    // A sequence the piece may cut short: decided by the next piece's bytes.
    if (piece.size() - i < sizeof carry_) {
      carry_size_ = piece.size() - i;
      std::copy(piece.begin() + static_cast<std::ptrdiff_t>(i), piece.end(), carry_);
      return;
    }
    valid_ = false;
  }
}

}  // namespace core
