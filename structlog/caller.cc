#include "structlog/caller.h"

namespace structlog {

std::string ShortenPath(std::string_view path) {
  size_t cut = path.rfind(kCodeHostPrefix);
  if (cut == std::string_view::npos) cut = path.rfind('/');
  if (cut == std::string_view::npos || cut == 0) return std::string(path);
  return std::string(path.substr(cut));
}

namespace {

bool IsOperatorChar(char c) {
  return std::string_view("+-*/%^&|~!=<>,[]").find(c) != std::string_view::npos;
}

bool EndsWithWord(std::string_view text, std::string_view word) {
  if (!text.ends_with(word)) return false;
  if (text.size() == word.size()) return true;
  const char before = text[text.size() - word.size() - 1];
  return before == ' ' || before == ':';
}

}  // namespace

std::string QualifiedFunctionName(std::string_view pretty) {
  // The bindings GCC appends to a template's name.
  if (size_t with = pretty.find(" [with "); with != std::string_view::npos) {
    pretty = pretty.substr(0, with);
  }
  // Drop every parameter list outside template brackets, and remember the
  // spaces that separate a return type from the name.
  std::string out;
  out.reserve(pretty.size());
  int angle = 0;
  size_t name_start = 0;
  for (size_t i = 0; i < pretty.size();) {
    const char c = pretty[i];
    if (EndsWithWord(std::string_view(pretty).substr(0, i + 1), "operator") &&
        (i + 1 == pretty.size() || pretty[i + 1] != '_')) {
      // "operator()", "operator<", "operator<<=", "operator[]": the symbol
      // belongs to the name.
      out.push_back(c);
      ++i;
      if (pretty.substr(i).starts_with("()")) {
        out += "()";
        i += 2;
      } else {
        while (i < pretty.size() && IsOperatorChar(pretty[i])) out.push_back(pretty[i++]);
      }
      continue;
    }
    if (c == '<') {
      ++angle;
    } else if (c == '>') {
      --angle;
    } else if (c == '(' && angle == 0) {
      int depth = 0;
      for (; i < pretty.size(); ++i) {
        if (pretty[i] == '(') ++depth;
        if (pretty[i] == ')' && --depth == 0) break;
      }
      ++i;
      continue;
    } else if (c == ' ' && angle == 0 && !EndsWithWord(out, "operator")) {
      // A return type ends here, unless only qualifiers follow. (After
      // "operator" the type of a conversion follows.)
      const std::string_view rest = pretty.substr(i + 1);
      if (!rest.starts_with("const") && !rest.starts_with("volatile") && !rest.starts_with("&") &&
          !rest.starts_with("noexcept")) {
        name_start = out.size() + 1;
      } else {
        break;  // qualifiers after the parameters end the name
      }
    }
    out.push_back(c);
    ++i;
  }
  std::string name = out.substr(std::min(name_start, out.size()));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

Caller CallerOf(const std::source_location& where) {
  return Caller{ShortenPath(where.file_name()), static_cast<int>(where.line()),
                QualifiedFunctionName(where.function_name())};
}

}  // namespace structlog
