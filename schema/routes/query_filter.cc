/*
 * Builds a set of dotted field paths as a trie in two integer arrays and looks up query keys in
 * it. Build numbers the path parts, ends each sequence with a terminator code, sorts the sequences
 * and has DoubleArrayBuilder lay them out. Skips then walks the arrays one part at a time. Both
 * sides derive the terminator from the size of the encoding, so it is not stored.
 */
#include "schema/routes/query_filter.h"

#include <algorithm>
#include <optional>

#include "core/text.h"

namespace schema::routes {

namespace {

// Builds the two arrays over encoded, sorted sequences, each ending in the
// terminator code.
class DoubleArrayBuilder {
 public:
  // Keeps only a reference to the sequences, which must outlive the builder and be sorted already.
  DoubleArrayBuilder(const std::vector<std::vector<int>>& seqs, int terminator)
      : seqs_(seqs), terminator_(terminator) {}

  void Build(std::vector<int>& base, std::vector<int>& check) {
    // For the paths "body" and "id" the codes are 0 and 1 and the terminator 2. The root gets
    // offset 1 and children at 1 and 2; their terminators land at 3 and 4. The result is base 1,
    // 1, 2, 0, 0 and check 0, 1, 1, 2, 3.
    Place(0, 0, seqs_.size(), 0);
    // Free slots at the end hold nothing.
    size_t used = check_.size();
    while (used > 0 && check_[used - 1] == 0) --used;
    base_.resize(used);
    check_.resize(used);
    base = std::move(base_);
    check = std::move(check_);
  }

 private:
  struct Child {
    int code;
    size_t left, right;  // the sequences below this child
  };

  void Ensure(size_t index) {
    if (index < check_.size()) return;
    // Growing to at least twice the size keeps repeated calls cheap, and resizing both arrays
    // together lets one index serve both.
    const size_t size = std::max(index + 1, 2 * check_.size() + 1);
    base_.resize(size, 0);
    check_.resize(size, 0);
  }

  // The node at `pos` stands for the common prefix of seqs_[left, right) up
  // to `depth`; its children are their codes at `depth`.
  void Place(size_t pos, size_t left, size_t right, size_t depth) {
    Ensure(pos);
    std::vector<Child> children;
    // Sorting puts equal codes next to each other, so one pass finds each child's range. Reading
    // at `depth` stays in range because recursion stops at the terminator that ends every
    // sequence.
    for (size_t i = left; i < right; ++i) {
      const int code = seqs_[i][depth];
      if (!children.empty() && children.back().code == code) {
        children.back().right = i + 1;
      } else {
        children.push_back({code, i, i + 1});
      }
    }
    // The first offset at which every child finds a free slot.
    size_t offset = 1;
    // Starting at 1 keeps children off slot 0, which belongs to the root although its check value
    // of 0 looks free.
    for (;; ++offset) {
      const bool free = std::all_of(children.begin(), children.end(), [&](const Child& c) {
        const size_t slot = offset + static_cast<size_t>(c.code);
        Ensure(slot);
        return check_[slot] == 0;
      });
      if (free) break;
    }
    base_[pos] = static_cast<int>(offset);
    // All children claim their slots before any of them is expanded, or a grandchild could take a
    // sibling's place. Storing pos + 1 keeps 0 free to mean an unused slot.
    for (const Child& c : children) {
      check_[offset + static_cast<size_t>(c.code)] = static_cast<int>(pos + 1);
    }
    for (const Child& c : children) {
      if (c.code == terminator_) continue;
      Place(offset + static_cast<size_t>(c.code), c.left, c.right, depth + 1);
    }
  }

  const std::vector<std::vector<int>>& seqs_;
  const int terminator_;
  std::vector<int> base_;
  std::vector<int> check_;
};

}  // namespace

QueryParameterFilter QueryParameterFilter::Build(std::span<const std::string> field_paths) {
  QueryParameterFilter f;
  f.fields_.assign(field_paths.begin(), field_paths.end());
  if (field_paths.empty()) return f;

  std::vector<std::vector<int>> seqs;
  for (const std::string& path : field_paths) {
    std::vector<int> seq;
    for (const std::string& part : core::SplitString(path, '.')) {
      // A new part gets the number of parts known before it; a repeated part keeps its first code.
      auto [it, added] = f.encoding_.try_emplace(part, static_cast<int>(f.encoding_.size()));
      seq.push_back(it->second);
    }
    seqs.push_back(std::move(seq));
  }
  // The terminator can be fixed only once all parts are numbered, hence the second loop that
  // appends it.
  const int terminator = static_cast<int>(f.encoding_.size());
  for (auto& seq : seqs) seq.push_back(terminator);
  std::sort(seqs.begin(), seqs.end());
  DoubleArrayBuilder(seqs, terminator).Build(f.base_, f.check_);
  return f;
}

// Nothing is checked here. The names must be distinct and in code order, since a repeat would be
// dropped and shift the terminator that Skips computes from the map's size.
QueryParameterFilter QueryParameterFilter::FromParts(std::vector<std::string> fields,
                                                     std::span<const std::string_view> codes,
                                                     std::vector<int> base,
                                                     std::vector<int> check) {
  QueryParameterFilter f;
  f.fields_ = std::move(fields);
  for (size_t code = 0; code < codes.size(); ++code) {
    f.encoding_.emplace(codes[code], static_cast<int>(code));
  }
  f.base_ = std::move(base);
  f.check_ = std::move(check);
  return f;
}

bool QueryParameterFilter::Skips(std::string_view field_path) const {
  if (check_.empty()) return false;
  const int terminator = static_cast<int>(encoding_.size());
  auto child = [&](size_t node, int code) -> std::optional<size_t> {
    const size_t slot = static_cast<size_t>(base_[node]) + static_cast<size_t>(code);
    // Nodes' child ranges may interleave, so the check value decides whether a slot belongs to
    // this node or to another one.
    if (slot >= check_.size() || check_[slot] != static_cast<int>(node + 1)) return std::nullopt;
    return slot;
  };
  size_t node = 0;
  for (const std::string& part : core::SplitString(field_path, '.')) {
    auto it = encoding_.find(part);
    if (it == encoding_.end()) return false;
    const auto next = child(node, it->second);
    if (!next) return false;
    node = *next;
    // Testing for the terminator after each part is what lets "resource" cover "resource.id". The
    // reverse does not hold: with only "resource.id" in the set, the key "resource" runs out of
    // parts and is not skipped.
    if (child(node, terminator)) return true;
  }
  return false;
}

}  // namespace schema::routes
