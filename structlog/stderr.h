// The library's own failures go to standard error as texts and nowhere else.
#pragma once

#include <string_view>

namespace structlog {

// Writes `text` to standard error in one call, as it is (no line feed
// added). Nothing is buffered, so a text is out before the process ends.
void WriteStderr(std::string_view text);

}  // namespace structlog
