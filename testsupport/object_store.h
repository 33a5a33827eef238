// An object-store double for the step log upload: gzip and JSON-line helpers
// for assertions on what was uploaded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The decompressed content of one gzip stream; fails the current test (and
// returns what was read) when `gz` is not one complete, valid stream.
std::string Gunzip(std::string_view gz);

// One step log entry as uploaded.
struct LogLine {
  std::string date;
  std::string log;
  std::string stream;
  std::string raw;  // the JSON text, without its newline
};

// The entries of a run of JSON lines; fails the current test on a line that
// is not an entry or text that does not end in a newline.
std::vector<LogLine> SplitLogLines(std::string_view text);

}  // namespace testsupport
