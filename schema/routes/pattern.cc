/*
 * Checks a stack program once and then runs it against request paths. Compile simulates only the
 * number of values on the stack, drops no-ops and turns the operands of binds into variable slots.
 * Match replays the checked operations with real texts and relies on those checks instead of
 * repeating them. The original input stays in the pattern, because its pool and verb are read
 * during matching.
 */
#include "schema/routes/pattern.h"

#include <string>
#include <utility>

#include "core/text.h"

namespace schema::routes {

using core::Error;
using core::Result;

namespace {

// Wraps the shared InvalidPattern error, so callers can test for the kind of failure with Is() and
// still read the detail in the message.
std::unexpected<Error> Invalid(const std::string& detail) {
  return std::unexpected<Error>(Error::Wrapped("invalid pattern: " + detail, InvalidPattern()));
}

std::string N(long long n) { return std::to_string(n); }

std::string At(size_t op) { return " at operation " + N(static_cast<long long>(op)); }

// Drops at most one leading "/". Both "" and "/" give no segments, which lets an empty program
// match them, while "varn/runners/" ends in an empty third segment.
std::vector<std::string> Segments(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return {};
  return core::SplitString(path, '/');
}

}  // namespace

// The error is allocated once and never destroyed, so the reference stays usable even while other
// static objects are torn down at exit.
const Error& InvalidPattern() {
  static const Error* const err = new Error(Error::New("invalid pattern"));
  return *err;
}

Result<Pattern> Compile(PatternInput input) {
  if (input.version != 1) {
    return Invalid("version " + N(input.version) + " is not supported");
  }
  if (input.ops.size() % 2 != 0) {
    return Invalid("operation list of odd length " + N(static_cast<long long>(input.ops.size())));
  }
  const auto pool_size = static_cast<int>(input.pool.size());
  auto in_pool = [&](int index) { return index >= 0 && index < pool_size; };

  Pattern p;
  int pending = 0;  // values taken or joined and not yet bound
  bool rest_seen = false;
  for (size_t i = 0; i < input.ops.size(); i += 2) {
    const size_t at = i / 2;
    const int code = input.ops[i];
    const int operand = input.ops[i + 1];
    // OpCode has int as its fixed underlying type, so casting any number is defined and unknown
    // codes reach the default branch.
    switch (static_cast<OpCode>(code)) {
      case OpCode::kNop:
        // No-ops are not copied into the pattern, but they still count in the operation number
        // that error messages give.
        continue;
      case OpCode::kPush:
        if (rest_seen) ++p.tail_;
        ++pending;
        p.ops_.push_back({OpCode::kPush, 0});
        break;
      case OpCode::kLiteral:
        if (!in_pool(operand)) {
          return Invalid("pool index " + N(operand) + " outside the pool of " + N(pool_size) +
                         At(at));
        }
        if (rest_seen) ++p.tail_;
        ++pending;
        p.ops_.push_back({OpCode::kLiteral, operand});
        break;
      case OpCode::kPushRest:
        if (rest_seen) {
          return Invalid("second take-all-remaining operation" + At(at));
        }
        rest_seen = true;
        ++pending;
        p.ops_.push_back({OpCode::kPushRest, 0});
        break;
      case OpCode::kJoin:
        if (operand <= 0) {
          return Invalid("join of " + N(operand) + " segments" + At(at));
        }
        if (operand > pending) {
          return Invalid("join of " + N(operand) + " segments with " + N(pending) + " pending" +
                         At(at));
        }
        // A join replaces n values with one. With 3 pending, joining 2 leaves 2, and joining 1
        // changes nothing.
        pending -= operand - 1;
        p.ops_.push_back({OpCode::kJoin, operand});
        break;
      case OpCode::kBind:
        if (!in_pool(operand)) {
          return Invalid("pool index " + N(operand) + " outside the pool of " + N(pool_size) +
                         At(at));
        }
        if (pending == 0) {
          return Invalid("bind with nothing pending" + At(at));
        }
        --pending;
        // The operand is now an index into variables_, no longer a pool index. Each bind gets a
        // slot of its own, even when two share a name.
        p.ops_.push_back({OpCode::kBind, static_cast<int>(p.variables_.size())});
        p.variables_.push_back(input.pool[static_cast<size_t>(operand)]);
        break;
      default:
        return Invalid("unknown operation code " + N(code) + At(at));
    }
  }
  // The move waits until the loop has read the operations and the pool. Values still pending are
  // accepted, since literal words are usually never bound.
  p.input_ = std::move(input);
  return p;
}

// The size of `taken` follows the pending count that Compile tracked, step by step. Hence a join
// finds its n values and a bind finds one without a test here.
std::optional<Bindings> Pattern::Match(std::string_view path, std::string_view verb) const {
  if (verb != input_.verb) return std::nullopt;
  std::vector<std::string> segments = Segments(path);
  std::vector<std::string> taken;
  std::vector<std::string> bound(variables_.size());
  size_t pos = 0;
  for (const Op& op : ops_) {
    switch (op.code) {
      case OpCode::kPush:
      case OpCode::kLiteral:
        if (pos >= segments.size()) return std::nullopt;
        if (op.code == OpCode::kLiteral &&
            segments[pos] != input_.pool[static_cast<size_t>(op.operand)]) {
          return std::nullopt;
        }
        // Moving the text out is possible because pos only advances, so no later operation reads
        // this segment again.
        taken.push_back(std::move(segments[pos++]));
        break;
      case OpCode::kPushRest: {
        // With 4 segments, pos 1 and a tail of 1, end is 3 and segments 1 and 2 are joined. When
        // pos equals end, the value is the empty text.
        if (segments.size() < pos + tail_) return std::nullopt;
        const size_t end = segments.size() - tail_;
        taken.push_back(core::JoinStrings(std::span(segments).subspan(pos, end - pos), "/"));
        pos = end;
        break;
      }
      case OpCode::kJoin: {
        const size_t from = taken.size() - static_cast<size_t>(op.operand);
        std::string joined = core::JoinStrings(std::span(taken).subspan(from), "/");
        // The joined text must be complete before this resize, because the span it was built from
        // points into `taken`.
        taken.resize(from);
        taken.push_back(std::move(joined));
        break;
      }
      case OpCode::kBind:
        bound[static_cast<size_t>(op.operand)] = std::move(taken.back());
        taken.pop_back();
        break;
      case OpCode::kNop:
        break;
    }
  }
  // Refuses a path with segments left over. A program with a take-all-remaining operation has used
  // up exactly all of them by now.
  if (pos != segments.size()) return std::nullopt;
  Bindings out;
  // Slots are copied in binding order, so if a name is bound twice the later value stays in the
  // map.
  for (size_t i = 0; i < variables_.size(); ++i) out[variables_[i]] = std::move(bound[i]);
  return out;
}

}  // namespace schema::routes
