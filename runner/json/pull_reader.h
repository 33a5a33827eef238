// A JSON text read token by token in one pass, with no document built: for
// a reader that puts each value straight where it goes (a reply into its
// message). The text's form is checked as it is read, as strictly as Parse
// checks it: white space only between tokens and around the one value, a
// string's bytes valid UTF-8 with no control bytes, escapes whole (a
// surrogate only in a pair), numbers in JSON's forms and within a double's
// range. Unlike Parse, it passes over no byte order mark before the value
// and takes no NUL byte after it for the text's end: neither is JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace runner::json {

enum class Token {
  kObjectBegin,
  kObjectEnd,
  kArrayBegin,
  kArrayEnd,
  // A member's name; the tokens of its value follow.
  kName,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
  // The text's value has been read, with nothing but white space after it.
  kEnd,
  // The text is not well-formed here, or nests deeper than allowed; so is
  // every later token.
  kError,
};

class PullReader {
 public:
  // The deepest nesting a reader can be asked to allow.
  static constexpr int kMaxNesting = 64;

  // A reader of `text`, which must outlive it, allowing at most
  // `max_nesting` objects and arrays open at once (up to kMaxNesting).
  PullReader(std::string_view text, int max_nesting);
  PullReader(const PullReader&) = delete;
  PullReader& operator=(const PullReader&) = delete;

  Token Next();

  // Of the last kName or kString, its text with the escapes decoded; of the
  // last kNumber, its text as written. Valid until the next call when
  // Decoded(), else for as long as the text is: a view of it.
  std::string_view Text() const { return value_; }
  // Whether Text() is a copy the escapes were decoded into.
  bool Decoded() const { return decoded_; }

 private:
  enum class Expect : uint8_t {
    kValue,            // after a member's name, and at the start
    kValueOrArrayEnd,  // after "["
    kName,             // after "," in an object
    kNameOrObjectEnd,  // after "{"
    kAfterValue,       // a "," or the end of the open container or text
    kDone,
    kFailed,
  };

  Token Fail();
  Token Value();
  Token Open(bool object);
  Token Close(bool object);
  bool String();
  bool Escape();
  bool Number();
  bool Literal(std::string_view word);
  void SkipSpace();

  std::string_view text_;
  size_t pos_ = 0;
  int max_nesting_;
  int depth_ = 0;
  // Bit i: whether the container open at depth i is an object.
  uint64_t objects_ = 0;
  Expect expect_ = Expect::kValue;
  std::string_view value_;
  bool decoded_ = false;
  std::string buffer_;
};

}  // namespace runner::json
