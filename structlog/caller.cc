#include "structlog/caller.h"

#include <array>

namespace structlog {

std::string ShortenPath(std::string_view path) {
  size_t cut = path.rfind(kCodeHostPrefix);
  if (cut == std::string_view::npos) cut = path.rfind('/');
  if (cut == std::string_view::npos || cut == 0) return std::string(path);
  return std::string(path.substr(cut));
}

namespace {

// Reads the compiler's function text: an optional return type (which may
// wrap the name, as a function returning a function pointer does), the
// qualified name, the parameter list and qualifiers. A name is a sequence of
// components joined by "::"; an enclosing function's component keeps its
// name and loses its parameters.
class FunctionText {
 public:
  explicit FunctionText(std::string_view text) : s_(text) {}

  std::string Name() {
    std::string last;
    while (i_ < s_.size()) {
      const size_t before = i_;
      if (StartsComponent()) {
        std::string name;
        if (Sequence(name)) return name;
        if (!name.empty()) last = std::move(name);
      }
      if (i_ == before) ++i_;
    }
    return last;
  }

 private:
  static bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
  }

  bool At(std::string_view text) const { return s_.substr(i_).starts_with(text); }
  bool AtWord(std::string_view word) const {
    return At(word) && (i_ + word.size() == s_.size() || !IsWordChar(s_[i_ + word.size()]));
  }

  bool StartsComponent() const {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    return IsWordChar(c) || c == '~' || c == '<' || c == '{' || At("(anonymous namespace)");
  }

  // Past the bracket group that opens at `at`; the end when it never closes.
  size_t SkipGroup(size_t at) const {
    int depth = 0;
    for (size_t k = at; k < s_.size(); ++k) {
      const char c = s_[k];
      if (c == '(' || c == '[' || c == '<' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}' || (c == '>' && (k == 0 || s_[k - 1] != '-'))) {
        if (--depth == 0) return k + 1;
      }
    }
    return s_.size();
  }

  void CopyTo(size_t end, std::string& out) {
    out.append(s_.substr(i_, end - i_));
    i_ = end;
  }

  // An operator's symbol, its "new"/"delete" form, a literal suffix or the
  // type of a conversion, after the word "operator".
  void OperatorRest(std::string& out) {
    if (At("()") || At("[]")) return CopyTo(i_ + 2, out);
    if (At("\"\"")) {
      size_t end = i_ + 2;
      while (end < s_.size() && (IsWordChar(s_[end]) || s_[end] == ' ')) ++end;
      return CopyTo(end, out);
    }
    if (At(" new") || At(" delete")) {
      size_t end = i_ + (At(" new") ? 4 : 7);
      if (s_.substr(end).starts_with(" []"))
        end += 3;
      else if (s_.substr(end).starts_with("[]"))
        end += 2;
      return CopyTo(end, out);
    }
    if (At(" ")) {
      // A conversion: its type runs up to the parameter list.
      size_t end = i_;
      while (end < s_.size() && s_[end] != '(') end = s_[end] == '<' ? SkipGroup(end) : end + 1;
      return CopyTo(end, out);
    }
    size_t end = i_;
    while (end < s_.size() &&
           std::string_view("+-*/%^&|~!=<>,").find(s_[end]) != std::string_view::npos) {
      ++end;
    }
    CopyTo(end, out);
  }

  // One component at i_: a word with its template arguments, a destructor,
  // an operator, or a bracketed one ("<lambda(int)>", "{anonymous}").
  // Returns the kind of word it was.
  enum class Kind { kName, kLambda, kKeyword };
  Kind Component(std::string& out) {
    if (At("(anonymous namespace)")) {
      CopyTo(i_ + 21, out);
      return Kind::kName;
    }
    const char c = s_[i_];
    if (c == '<' || c == '{') {
      const bool lambda = At("<lambda");
      CopyTo(SkipGroup(i_), out);
      return lambda ? Kind::kLambda : Kind::kName;
    }
    size_t end = i_ + (c == '~' ? 1 : 0);
    while (end < s_.size() && IsWordChar(s_[end])) ++end;
    const std::string_view word = s_.substr(i_, end - i_);
    CopyTo(end, out);
    if (word == "operator") {
      OperatorRest(out);
      return Kind::kName;
    }
    static constexpr std::array<std::string_view, 8> kTypeOperators = {
        "decltype", "__decltype", "typeof", "__typeof__", "sizeof", "alignof", "noexcept", "throw"};
    for (std::string_view k : kTypeOperators) {
      if (word == k) return Kind::kKeyword;
    }
    if (At("<")) CopyTo(SkipGroup(i_), out);
    return Kind::kName;
  }

  // Past the qualifiers that may follow a parameter list (or a lambda).
  size_t SkipQualifiers(size_t k) const {
    static constexpr std::array<std::string_view, 9> kWords = {
        "const", "volatile", "noexcept",         "mutable",  "override",
        "final", "throw",    "transaction_safe", "constexpr"};
    for (;;) {
      while (k < s_.size() && s_[k] == ' ') ++k;
      if (s_.substr(k).starts_with("&&")) {
        k += 2;
        continue;
      }
      if (s_.substr(k).starts_with("&")) {
        k += 1;
        continue;
      }
      bool matched = false;
      for (std::string_view w : kWords) {
        if (s_.substr(k).starts_with(w) &&
            (k + w.size() == s_.size() || !IsWordChar(s_[k + w.size()]))) {
          k += w.size();
          if (k < s_.size() && s_[k] == '(') k = SkipGroup(k);
          matched = true;
          break;
        }
      }
      if (!matched) return k;
    }
  }

  // A qualified name at i_, into `out`. True when it is the function's own
  // name (its parameter list follows, or it is a lambda at the end).
  bool Sequence(std::string& out) {
    for (;;) {
      const Kind kind = Component(out);
      if (kind == Kind::kKeyword) {
        // "decltype(auto)", "decltype (x)": part of a type, not a name.
        while (At(" ")) ++i_;
        if (At("(")) i_ = SkipGroup(i_);
        out.clear();
        return false;
      }
      if (kind == Kind::kLambda && SkipQualifiers(i_) == s_.size()) return true;
      if (At("(")) {
        const size_t params_end = SkipGroup(i_);
        const size_t after = SkipQualifiers(params_end);
        if (!s_.substr(after).starts_with("::")) {
          i_ = params_end;
          return true;
        }
        // An enclosing function: its name stays, its parameters go.
        i_ = after;
      }
      if (!At("::")) return false;
      i_ += 2;
      if (!StartsComponent()) return false;  // "C::*", a pointer to member
      out += "::";
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string QualifiedFunctionName(std::string_view pretty) {
  // The bindings GCC appends to a template's name.
  if (size_t with = pretty.find(" [with "); with != std::string_view::npos) {
    pretty = pretty.substr(0, with);
  }
  return FunctionText(pretty).Name();
}

Caller CallerOf(const std::source_location& where) {
  return Caller{ShortenPath(where.file_name()), static_cast<int>(where.line()),
                QualifiedFunctionName(where.function_name())};
}

}  // namespace structlog
