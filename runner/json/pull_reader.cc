/*
 * Reads JSON text one token at a time without building a tree. Each Next call skips white space,
 * and expect_ decides what may come next; Value, Open and Close then move it on, while objects_
 * and depth_ remember the enclosing containers. String and Number leave their text in value_ for
 * the token just returned. Errors are final, and a document is known to be whole only when Next
 * returns kEnd, since tokens are handed out before the text after them is checked.
 */
#include "runner/json/pull_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "core/utf8.h"

namespace runner::json {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes that stand for themselves in a string: ASCII but for the quote,
// the backslash and the control bytes.
constexpr auto kPlain = [] {
  // Bytes from 0x80 up stay false, so that String stops at them and checks them as UTF-8.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Encodes one code point in one to four bytes: U+20AC becomes E2 82 AC. It does not check for
// surrogates, so Escape must join or reject them first.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The four hexadecimal digits of a \u escape at text[i], either case.
bool Hex4(std::string_view text, size_t i, char32_t& out) {
  // Needs i <= text.size(), or the unsigned subtraction would wrap round and let the loop read
  // past the end.
  if (text.size() - i < 4) return false;
  out = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = text[k];
    int digit = 0;
    if (IsDigit(c)) {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    out = out * 16 + static_cast<char32_t>(digit);
  }
  return true;
}

// Whether a number of JSON's form is within a double's range, as Parse
// requires: the conversion tells a value too large from one too small to be
// told from zero only by its error, so the error is read by the number's
// order of magnitude.
bool Finite(std::string_view number) {
  // The input must already match JSON's number grammar, as Number ensures; the steps below index
  // and strip characters without checking for missing digits.
  const size_t exponent = number.find_first_of("eE");
  const size_t integer_digits = number.find('.') == std::string_view::npos
                                    ? std::min(exponent, number.size())
                                    : number.find('.');
  // Under 10^308 with no exponent.
  if (exponent == std::string_view::npos && integer_digits <= 308) return true;
  // Reached only with an exponent or a very long integer part, so ordinary numbers skip the
  // conversion.
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc::result_out_of_range) return true;
  // The power of ten of the first digit that is not 0, plus the exponent.
  std::string_view mantissa = number.substr(0, exponent);
  if (mantissa.starts_with('-')) mantissa.remove_prefix(1);
  int64_t order = 0;
  // Order of the leading digit: "123.4" gives 2 and "1e999" gives 0 before its exponent is added.
  // The sum 999 is not negative, so that number is refused, while "1e-999" is accepted.
  if (mantissa[0] != '0') {
    order = static_cast<int64_t>(std::min(mantissa.find('.'), mantissa.size())) - 1;
  } else {
    const size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) return true;  // zero
    order = 1 - static_cast<int64_t>(first);           // "0.00d": -3
  }
  if (exponent != std::string_view::npos) {
    std::string_view e = number.substr(exponent + 1);
    const bool negative = e.starts_with('-');
    if (negative || e.starts_with('+')) e.remove_prefix(1);
    int64_t power = 0;
    // The cap keeps a long run of exponent digits from overflowing, and stays large enough to
    // decide the sign of the sum.
    for (char c : e) power = std::min<int64_t>(power * 10 + (c - '0'), int64_t{1} << 40);
    order += negative ? -power : power;
  }
  return order < 0;  // out of range below: as good as zero
}

}  // namespace

// A limit of 0 admits only a single scalar, since Open refuses a container once depth_ equals the
// limit.
PullReader::PullReader(std::string_view text, int max_nesting)
    : text_(text), max_nesting_(std::clamp(max_nesting, 0, kMaxNesting)) {}

Token PullReader::Next() {
  SkipSpace();
  // Kept apart from `c`, because a zero byte in the text would otherwise look like its end.
  const bool more = pos_ < text_.size();
  const char c = more ? text_[pos_] : '\0';
  switch (expect_) {
    case Expect::kFailed:
      return Token::kError;
    // Anything but white space after the outermost value is an error. At the end of the text, kEnd
    // is returned however often Next is called.
    case Expect::kDone:
      return more ? Fail() : Token::kEnd;
    case Expect::kAfterValue: {
      // Bit depth_ - 1 describes the innermost open container. This state is set only with depth_
      // above 0, so the shift is valid.
      const bool object = (objects_ >> (depth_ - 1) & 1) != 0;
      if (c == (object ? '}' : ']')) return Close(object);
      if (!more || c != ',') return Fail();
      ++pos_;
      // After a comma a closing bracket is no longer allowed, which is how [1,] and {"a":1,} are
      // refused. The call below goes one level deep, as neither new state leads back here.
      expect_ = object ? Expect::kName : Expect::kValue;
      return Next();
    }
    case Expect::kNameOrObjectEnd:
      if (c == '}') return Close(true);
      [[fallthrough]];
    case Expect::kName:
      // String puts the name in value_, and the token is returned only once the colon has been
      // consumed too, so the next call starts at the member's value.
      if (c != '"' || !String()) return Fail();
      SkipSpace();
      if (pos_ == text_.size() || text_[pos_] != ':') return Fail();
      ++pos_;
      expect_ = Expect::kValue;
      return Token::kName;
    case Expect::kValueOrArrayEnd:
      if (c == ']') return Close(false);
      [[fallthrough]];
    case Expect::kValue:
      if (!more) return Fail();
      return Value();
  }
  return Fail();
}

// Sets the state that makes all later calls return kError. The position is not restored, so there
// is no resuming after a failure.
Token PullReader::Fail() {
  expect_ = Expect::kFailed;
  return Token::kError;
}

// Needs pos_ to be inside the text, which Next checks first. Containers return early because Open
// sets the next state itself; scalars share the step at the end.
Token PullReader::Value() {
  Token token = Token::kError;
  switch (text_[pos_]) {
    case '{':
      return Open(true);
    case '[':
      return Open(false);
    case '"':
      if (!String()) return Fail();
      token = Token::kString;
      break;
    case 't':
      if (!Literal("true")) return Fail();
      token = Token::kTrue;
      break;
    case 'f':
      if (!Literal("false")) return Fail();
      token = Token::kFalse;
      break;
    case 'n':
      if (!Literal("null")) return Fail();
      token = Token::kNull;
      break;
    default:
      // Any other character lands here too, and Number refuses it if it starts no number.
      if (!Number()) return Fail();
      token = Token::kNumber;
      break;
  }
  expect_ = depth_ == 0 ? Expect::kDone : Expect::kAfterValue;
  return token;
}

Token PullReader::Open(bool object) {
  if (depth_ == max_nesting_) return Fail();
  // One bit per level, set for an object and cleared for an array: "[{" leaves bit 0 clear and bit
  // 1 set. Clearing matters because a closed container leaves its bit behind. The shift requires
  // kMaxNesting to be at most 64.
  objects_ = object ? objects_ | uint64_t{1} << depth_ : objects_ & ~(uint64_t{1} << depth_);
  ++depth_;
  ++pos_;
  expect_ = object ? Expect::kNameOrObjectEnd : Expect::kValueOrArrayEnd;
  return object ? Token::kObjectBegin : Token::kArrayBegin;
}

// Called only with the matching bracket at pos_ and a container open. Back at depth 0 the document
// is complete; otherwise the closed container counts as a finished value of its parent.
Token PullReader::Close(bool object) {
  ++pos_;
  --depth_;
  expect_ = depth_ == 0 ? Expect::kDone : Expect::kAfterValue;
  return object ? Token::kObjectEnd : Token::kArrayEnd;
}

bool PullReader::String() {
  ++pos_;  // the opening quote
  // Without an escape, the value is taken straight from the text and buffer_ is left alone. With
  // one, buffer_ collects the pieces: for "ab\ncd" first ab, then the newline, then cd at the
  // closing quote.
  decoded_ = false;
  // The start of the bytes not yet copied, once there is a copy.
  size_t run = pos_;
  while (pos_ < text_.size()) {
    // A run of bytes that stand for themselves, at once.
    const char* const begin = text_.data();
    const char* p = begin + pos_;
    const char* const end = begin + text_.size();
    while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    pos_ = static_cast<size_t>(p - begin);
    // The text ended before the closing quote.
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if (decoded_) {
        buffer_.append(text_.substr(run, pos_ - run));
        value_ = buffer_;
      } else {
        value_ = text_.substr(run, pos_ - run);
      }
      ++pos_;
      return true;
    }
    if (c >= 0x80) {
      char32_t code_point = 0;
      const size_t n = core::DecodeUtf8(text_, pos_, code_point);
      if (n == 0) return false;
      // Valid multi-byte characters stay part of the current run, so they cause no copying by
      // themselves.
      pos_ += n;
    } else if (c == '\\') {
      if (!decoded_) buffer_.clear();
      decoded_ = true;
      buffer_.append(text_.substr(run, pos_ - run));
      if (!Escape()) return false;
      // The next run starts after the escape, whose decoded form is already in buffer_.
      run = pos_;
    } else {
      return false;  // a control byte
    }
  }
  return false;
}

// Starts at the backslash and, on success, leaves pos_ just after the whole escape, with its
// meaning appended to buffer_.
bool PullReader::Escape() {
  ++pos_;  // the backslash
  if (pos_ == text_.size()) return false;
  const char c = text_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      buffer_ += c;
      return true;
    case 'b':
      buffer_ += '\b';
      return true;
    case 'f':
      buffer_ += '\f';
      return true;
    case 'n':
      buffer_ += '\n';
      return true;
    case 'r':
      buffer_ += '\r';
      return true;
    case 't':
      buffer_ += '\t';
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  char32_t code_point = 0;
  if (!Hex4(text_, pos_, code_point)) return false;
  pos_ += 4;
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) return false;  // a low half first
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    char32_t low = 0;
    if (text_.substr(pos_, 2) != "\\u" || !Hex4(text_, pos_ + 2, low) || low < 0xDC00 ||
        low > 0xDFFF) {
      return false;
    }
    pos_ += 6;
    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
  }
  AppendUtf8(buffer_, code_point);
  return true;
}

bool PullReader::Number() {
  const size_t start = pos_;
  auto digits = [&] {
    const size_t from = pos_;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    return pos_ > from;
  };
  auto next_is = [&](std::string_view chars) {
    return pos_ < text_.size() && chars.find(text_[pos_]) != std::string_view::npos;
  };
  if (next_is("-")) ++pos_;
  // A leading zero stands alone. For "01" this call accepts "0", and the following Next fails on
  // the "1".
  if (next_is("0")) {
    ++pos_;
  } else if (!digits()) {
    return false;
  }
  if (next_is(".")) {
    ++pos_;
    if (!digits()) return false;
  }
  if (next_is("eE")) {
    ++pos_;
    if (next_is("+-")) ++pos_;
    if (!digits()) return false;
  }
  value_ = text_.substr(start, pos_ - start);
  // A well-formed number beyond a double's range fails here, so the reader refuses 1e999 as it
  // would a syntax error.
  return Finite(value_);
}

// Does not look at what follows the word: "truex" gives kTrue first, and the next call fails on
// the "x".
bool PullReader::Literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

void PullReader::SkipSpace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // JSON's four white space characters only; any other byte is left for the caller to judge.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

}  // namespace runner::json
