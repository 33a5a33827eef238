#include "runner/cmd/token_input.h"

#include "runner/core/gofmt.h"

namespace runner::cmd {

core::Result<std::string> ReadTokenLine(std::istream& in) {
  std::string line;
  for (;;) {
    const int c = in.get();
    if (in.bad()) return core::Fail("read error");
    if (c == std::char_traits<char>::eof()) break;
    if (c == '\n') break;
    // Room for the carriage return of a line that ends in "\r\n".
    if (line.size() >= kMaxTokenLine + (c == '\r' ? 1 : 0)) {
      return core::Fail("token line longer than " + std::to_string(kMaxTokenLine) + " bytes");
    }
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::string(core::TrimSpace(line));
}

}  // namespace runner::cmd
