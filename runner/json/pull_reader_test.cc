/*
 * Checks the pull reader against hand-written token lists and against the tree parser. The first
 * tests turn a text into one line of words and compare it with the line expected, so both the
 * tokens before a fault and the place of the fault count. A further test looks at the views handed
 * out, to tell text taken straight from the input from text decoded into the reader's buffer. The
 * last one edits well-formed texts at random, rebuilds a tree from the tokens and requires the
 * same verdict and value as the tree parser gives.
 */
#include "runner/json/pull_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/random.h"
#include "runner/json/json.h"

namespace runner::json {
namespace {

// The tokens of a text, one word each ("{", "name:a", "s:b", "n:1", "end"),
// up to the end or the first error.
std::string Tokens(std::string_view text, int max_nesting = PullReader::kMaxNesting) {
  PullReader in(text, max_nesting);
  std::string out;
  for (;;) {
    const Token t = in.Next();
    // A space goes before each word but the first, so a text that fails at once gives just
    // "error".
    if (!out.empty()) out += ' ';
    switch (t) {
      case Token::kObjectBegin:
        out += '{';
        break;
      case Token::kObjectEnd:
        out += '}';
        break;
      case Token::kArrayBegin:
        out += '[';
        break;
      case Token::kArrayEnd:
        out += ']';
        break;
      case Token::kName:
        // Copied at once, since a decoded text is valid only until the next call of Next().
        out += "name:" + std::string(in.Text());
        break;
      case Token::kString:
        out += "s:" + std::string(in.Text());
        break;
      case Token::kNumber:
        out += "n:" + std::string(in.Text());
        break;
      case Token::kTrue:
        out += "true";
        break;
      case Token::kFalse:
        out += "false";
        break;
      case Token::kNull:
        out += "null";
        break;
      case Token::kEnd:
        out += "end";
        // Stays at the end.
        if (in.Next() != Token::kEnd) out += " not-end";
        return out;
      case Token::kError:
        out += "error";
        // Stays failed.
        if (in.Next() != Token::kError) out += " not-error";
        return out;
    }
  }
}

TEST(PullReaderTest, ReadsTokensInOrderAndStopsAtTheFirstFault) {
  // Both members are std::string, not char pointers, so that a NUL byte can stand inside them with
  // an explicit length: the 12 bytes of "[ s:A\0 ] end" are 5 before the NUL, the NUL and 6 after.
  // The number cases sit on both sides of a double's limit: 0.0001e312 is 1e308 and passes,
  // 0.001e312 is 1e309 and fails, while 1e-400 is merely too small and is kept as written.
  const struct {
    std::string text, tokens;
  } cases[] = {
      // Structure and white space.
      {R"( {"a" : [1, true ,false,null,{}, []] ,"b":{"c":"d"}}	)"
       "\r\n",
       "{ name:a [ n:1 true false null { } [ ] ] name:b { name:c s:d } } end"},
      {R"("top")", "s:top end"},
      {"-0", "n:-0 end"},
      {"{}", "{ } end"},
      {"", "error"},
      {" \n", "error"},
      {"\xEF\xBB\xBF{}", "error"},
      {"{}\f", "{ } error"},
      {R"({"a" 1})", "{ error"},
      {R"({"a":1,})", "{ name:a n:1 error"},
      {R"([1,])", "[ n:1 error"},
      {R"([1 2])", "[ n:1 error"},
      {R"({1:2})", "{ error"},
      {R"({"a":1])", "{ name:a n:1 error"},
      {R"([})", "[ error"},
      {R"([,1])", "[ error"},
      {R"({,"a":1})", "{ error"},
      {R"({"a":1}})", "{ name:a n:1 } error"},
      {",", "error"},
      {R"({'a':1})", "{ error"},
      {R"({a:1})", "{ error"},
      // Truncated.
      {R"({"a":)", "{ name:a error"},
      {R"({"a")", "{ error"},
      {R"({"a)", "{ error"},
      {R"([1,)", "[ n:1 error"},
      {R"(["abc)", "[ error"},
      {"tru", "error"},
      {"{", "{ error"},
      // Bytes after the end.
      {"{} x", "{ } error"},
      {"{}{}", "{ } error"},
      {"1 2", "n:1 error"},
      {"truex", "true error"},
      {"nul", "error"},
      {std::string("{}\0", 3), "{ } error"},
      // Escapes, each form; surrogates only in pairs.
      {R"(["\"\\\/\b\f\n\r\t"])", "[ s:\"\\/\b\f\n\r\t ] end"},
      {R"(["\u00e9\u00C9\u20ac x"])", "[ s:\xC3\xA9\xC3\x89\xE2\x82\xAC x ] end"},
      {R"(["\ud83d\ude00\uD83D\uDE00"])", "[ s:\xF0\x9F\x98\x80\xF0\x9F\x98\x80 ] end"},
      {R"(["\u0041\u0000"])", std::string("[ s:A\0 ] end", 12)},
      {R"(["\udbff\udfff"])", "[ s:\xF4\x8F\xBF\xBF ] end"},
      {R"(["\ud800"])", "[ error"},
      {R"(["\ud800x"])", "[ error"},
      {R"(["\ud800\ud800"])", "[ error"},
      {R"(["\ud800\u0041"])", "[ error"},
      {R"(["\udc00"])", "[ error"},
      {R"(["\udfff\ud800"])", "[ error"},
      {R"(["\u12"])", "[ error"},
      {R"(["\u12g4"])", "[ error"},
      {R"(["\x41"])", "[ error"},
      {R"(["\U0041"])", "[ error"},
      {R"(["\)", "[ error"},
      {"[\"a\tb\"]", "[ error"},
      {"[\"a\x01\"]", "[ error"},
      {"[\"a\x7F\"]", "[ s:a\x7F ] end"},
      // UTF-8: well-formed sequences pass undecoded; anything else is a fault.
      {"[\"\xC3\xA9\xF0\x9F\x98\x80\"]", "[ s:\xC3\xA9\xF0\x9F\x98\x80 ] end"},
      {"[\"\xC3\x28\"]", "[ error"},
      {"[\"\xC0\xAF\"]", "[ error"},
      {"[\"\xED\xA0\x80\"]", "[ error"},
      {"[\"\xF4\x90\x80\x80\"]", "[ error"},
      {"[\"\xE2\x82\"]", "[ error"},
      {"[\"\xE2\x82", "[ error"},
      {"[\xC3\xA9]", "[ error"},
      // Numbers: JSON's forms within a double's range, kept as written.
      {"[0,-0,12,-12.5e+3,1E-2,0.5e0,1.5e300,1e-400,0e99999]",
       "[ n:0 n:-0 n:12 n:-12.5e+3 n:1E-2 n:0.5e0 n:1.5e300 n:1e-400 n:0e99999 ] end"},
      {"[123456789012345678901234567890]", "[ n:123456789012345678901234567890 ] end"},
      {"[1.7976931348623157e308]", "[ n:1.7976931348623157e308 ] end"},
      {"[0.0001e312]", "[ n:0.0001e312 ] end"},
      {"[1e400]", "[ error"},
      {"[-1E+309]", "[ error"},
      {"[1.8e308]", "[ error"},
      {"[0.001e312]", "[ error"},
      {"[1" + std::string(400, '0') + "]", "[ error"},
      {"[01]", "[ n:0 error"},
      {"[-]", "[ error"},
      {"[1.]", "[ error"},
      {"[.5]", "[ error"},
      {"[+1]", "[ error"},
      {"[1e]", "[ error"},
      {"[1e+]", "[ error"},
      {"[0x1]", "[ n:0 error"},
      {"[-a]", "[ error"},
      {"[NaN]", "[ error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The words before "error" matter too. A name is handed out only once its colon has been read,
    // so {"a" 1} gives "{ error", but a number or literal comes out before what follows it is
    // looked at: 01 gives "n:0 error" and truex gives "true error".
    EXPECT_EQ(Tokens(c.text), c.tokens);
  }
}

TEST(PullReaderTest, NestsNoDeeperThanAllowed) {
  // Builds a text exactly n containers deep: 2 gives [{}] and 3 gives [{"k":[]}]. Mixing the two
  // kinds makes the reader remember which kind is open at each depth.
  const auto nested = [](int n) {
    std::string text;
    // Arrays and objects in turn, the innermost empty.
    for (int i = 0; i < n; ++i) text += i % 2 == 0 ? "[" : i + 1 < n ? "{\"k\":" : "{";
    // Closes from the inside out, choosing each bracket by the same parity that opened it.
    for (int i = n - 1; i >= 0; --i) text += i % 2 == 0 ? "]" : "}";
    return text;
  };
  // The reader keeps one bit for each open container in a 64-bit word; 33 needs more than 32 of
  // them and kMaxNesting needs them all.
  for (int allowed : {1, 2, 33, PullReader::kMaxNesting}) {
    SCOPED_TRACE(allowed);
    EXPECT_TRUE(Tokens(nested(allowed), allowed).ends_with("end"));
    // One level more must fail on the opening bracket itself, even though the text is well-formed.
    EXPECT_TRUE(Tokens(nested(allowed + 1), allowed).ends_with("error"));
  }
  // Depth counts the containers open, not those read: siblings do not add.
  EXPECT_EQ(Tokens("[[],[],{}]", 2), "[ [ ] [ ] { } ] end");
  // With no nesting allowed a container is refused, but a lone number opens nothing and still
  // reads to the end.
  EXPECT_EQ(Tokens("[]", 0), "error");
  EXPECT_EQ(Tokens("1", 0), "n:1 end");
}

TEST(PullReaderTest, TextsWithoutEscapesAreViewsOfTheInput) {
  // In a raw string the \n and \" stay as two characters each, so they are JSON escapes for the
  // reader to decode. The text is declared before the reader because it must outlive it.
  const std::string text = R"({"plain":"abc","esc\naped":"a\"b","n":-1.5})";
  PullReader in(text, 4);
  // True when the view lies wholly within the bytes of the text; its end may coincide with the end
  // of the text.
  const auto inside = [&](std::string_view s) {
    return s.data() >= text.data() && s.data() + s.size() <= text.data() + text.size();
  };
  ASSERT_EQ(in.Next(), Token::kObjectBegin);
  ASSERT_EQ(in.Next(), Token::kName);
  EXPECT_FALSE(in.Decoded());
  EXPECT_TRUE(inside(in.Text()));
  ASSERT_EQ(in.Next(), Token::kString);
  EXPECT_EQ(in.Text(), "abc");
  EXPECT_TRUE(inside(in.Text()));
  ASSERT_EQ(in.Next(), Token::kName);
  EXPECT_TRUE(in.Decoded());
  EXPECT_EQ(in.Text(), "esc\naped");
  ASSERT_EQ(in.Next(), Token::kString);
  EXPECT_TRUE(in.Decoded());
  EXPECT_EQ(in.Text(), "a\"b");
  ASSERT_EQ(in.Next(), Token::kName);
  // The value just before was decoded, so this shows that the flag is set afresh for each name and
  // does not stay on.
  EXPECT_FALSE(in.Decoded());
  ASSERT_EQ(in.Next(), Token::kNumber);
  EXPECT_TRUE(inside(in.Text()));
  EXPECT_EQ(in.Text(), "-1.5");
}

// The value the tokens spell, built as the tree parser builds it.
bool Build(PullReader& in, Token t, Value& out) {
  switch (t) {
    case Token::kObjectBegin:
      out = Value::object();
      // A text that breaks off cannot loop here: kError and kEnd are not kName, so the next check
      // returns false.
      for (Token k = in.Next(); k != Token::kObjectEnd; k = in.Next()) {
        if (k != Token::kName) return false;
        // A copy, because the call below reads on and may overwrite the buffer the view points
        // into.
        const std::string name(in.Text());
        // A repeated name reaches the same member again and the later value replaces the earlier
        // one. The edits can produce this: dropping the 2 from "k2" in the second seed leaves two
        // members named "k".
        if (!Build(in, in.Next(), out[name])) return false;
      }
      return true;
    case Token::kArrayBegin:
      out = Value::array();
      for (Token e = in.Next(); e != Token::kArrayEnd; e = in.Next()) {
        // The new element is filled in place; its array does not grow again until the call has
        // returned, so the reference holds. kError and kEnd end the loop through the default case
        // below.
        if (!Build(in, e, out.emplace_back())) return false;
      }
      return true;
    case Token::kString:
      out = std::string(in.Text());
      return true;
    case Token::kNumber:
      // The tree parser itself converts the number's text, so both trees hold the same kind of
      // number and their written forms can be compared.
      out = Value::parse(in.Text());
      return true;
    case Token::kTrue:
    case Token::kFalse:
      out = t == Token::kTrue;
      return true;
    case Token::kNull:
      out = nullptr;
      return true;
    default:
      // Reached by kError and kEnd, and by a name or closing token where a value should start.
      return false;
  }
}

// Texts a few edits away from well-formed ones, from a seed: each is
// well-formed to the pull reader exactly when it is to the tree parser,
// and then holds the same value.
TEST(PullReaderTest, ReadsWhatTheTreeParserReadsAlike) {
  const std::string seeds[] = {
      R"({"a":[1,-2.5e3,true,false,null],"b":{"c":"d\u00e9\ud83d\ude00"},"":[[{}]]})",
      R"(["\"\\\/\b\f\n\r\t",0,-0,1E+2,{"k":"v","k2":["x"]}])",
      "{\"\xC3\xA9\":\"\xE2\x82\xAC\",\"n\":123456789012345678901}",
  };
  // Bytes that make and break JSON's forms; not the NUL byte, which ends
  // the text to the tree parser.
  const std::string alphabet = "{}[]\":,\\/ \t\n0159-+.eEtrufalsnx\x01\x7F\xC3\xA9\xED\xA0\x80";
  // The seed is fixed, so a failing text turns up again on the next run.
  core::PseudoRandom random(20261218);
  const auto below = [&](size_t n) {
    // Picks an index from 0 to n - 1: for n = 4 a fraction of 0.6 gives 2. The min keeps a product
    // that rounds up to n in range. n must not be 0, as n - 1 would wrap around; the callers pass
    // a size known not to be 0, or a size plus one.
    return std::min(n - 1, static_cast<size_t>(random.Fraction() * static_cast<double>(n)));
  };
  int well_formed = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = seeds[below(std::size(seeds))];
    for (size_t edits = 1 + below(3); edits > 0; --edits) {
      // May equal the size, so that an insertion can append. Erasing and replacing do nothing at
      // that position, so some texts stay as they were.
      const size_t at = below(text.size() + 1);
      switch (below(4)) {
        case 0:
          text.insert(at, 1, alphabet[below(alphabet.size())]);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 2:
          if (at < text.size()) text[at] = alphabet[below(alphabet.size())];
          break;
        default:
          // Cuts the text off, down to nothing when at is 0; a later edit can still insert into
          // the empty text.
          text.resize(at);
          break;
      }
    }
    // Printed with its control bytes escaped, so that a failing text can be read.
    SCOPED_TRACE(testing::PrintToString(text));
    // Without exceptions a malformed text gives a discarded value, which the comparison below
    // takes as the tree parser's refusal.
    const Value tree = Value::parse(text, nullptr, /*allow_exceptions=*/false);
    PullReader in(text, PullReader::kMaxNesting);
    Value pulled;
    // Build stops after one value, so the kEnd check is what catches bytes left over after it.
    const bool read = Build(in, in.Next(), pulled) && in.Next() == Token::kEnd;
    ASSERT_EQ(read, !tree.is_discarded());
    if (read) {
      ++well_formed;
      EXPECT_EQ(Write(pulled, Escaping::kBytes), Write(tree, Escaping::kBytes));
    }
  }
  // Both answers were given often enough to tell.
  EXPECT_GT(well_formed, 200);
  // Of the 4000 texts more than 400 must have been refused.
  EXPECT_LT(well_formed, 3600);
}

}  // namespace
}  // namespace runner::json
