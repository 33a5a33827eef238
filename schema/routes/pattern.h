// Compiled HTTP path templates of the REST bindings.
//
// A pattern is compiled from a small stack program over the path segments:
// operation pairs (code, operand), a pool of texts the operands point into
// (literal path words and variable names, each text once), and the custom
// verb that follows a colon at the end of the template. The compiler checks
// the program; a compiled pattern matches a request path and verb and yields
// the text bound to each variable.
//
// "/varn/runners/{runner_id}:poll" is the program
//   2 0  2 1  1 0  4 1  5 2     over the pool varn, runners, runner_id
// with the verb "poll": two literal words, then one segment taken, joined
// into one value and bound to runner_id.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace schema::routes {

// The operation codes of the program.
enum class OpCode : int {
  kNop = 0,       // nothing; operand ignored
  kPush = 1,      // take one segment, whatever it holds; operand 0
  kLiteral = 2,   // take one segment equal to a pool word; operand: its index
  kPushRest = 3,  // take all remaining segments but those the rest needs ("**")
  kJoin = 4,      // join the last n taken segments into one value; operand n
  kBind = 5,      // bind the joined value to a variable; operand: pool index of its name
};

// What the compiler takes.
struct PatternInput {
  int version = 1;
  std::vector<int> ops;  // code, operand, code, operand, ...
  std::vector<std::string> pool;
  std::string verb;  // "" for none

  friend bool operator==(const PatternInput&, const PatternInput&) = default;
};

// Variable (field path) to the text it matched.
using Bindings = std::map<std::string, std::string, std::less<>>;

class Pattern {
 public:
  // What the pattern was compiled from.
  const PatternInput& Input() const { return input_; }
  const std::string& Verb() const { return input_.verb; }
  // The variables in the order the pattern binds them.
  const std::vector<std::string>& Variables() const { return variables_; }

  // The bindings when `path` (segments separated by "/", a leading "/"
  // optional) with the custom verb `verb` ("" for none) matches: every
  // segment taken, each literal equal, and the verb the pattern's own.
  std::optional<Bindings> Match(std::string_view path, std::string_view verb) const;

  // Two patterns are equal when compiled from equal inputs.
  friend bool operator==(const Pattern& a, const Pattern& b) { return a.input_ == b.input_; }

 private:
  friend core::Result<Pattern> Compile(PatternInput input);

  struct Op {
    OpCode code;
    int operand;  // literal: pool index; join: n; bind: index into variables_
  };
  PatternInput input_;
  std::vector<Op> ops_;
  std::vector<std::string> variables_;
  size_t tail_ = 0;  // segments taken after a take-all-remaining operation
};

// Every compiler rejection wraps this error.
const core::Error& InvalidPattern();

// Compiles `input`. Rejects a version other than 1, an operation list of odd
// length, an unknown code, a pool index outside the pool, a second
// take-all-remaining operation, a join of fewer than one or of more segments
// than are pending, and a bind with nothing pending.
core::Result<Pattern> Compile(PatternInput input);

}  // namespace schema::routes
