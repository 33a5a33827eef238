/*
 * Turns raw output bytes into JSON log lines. AppendLogLines cuts the bytes at newlines and passes
 * each piece to one EntryFrame, which has escaped date and stream beforehand, so only the log text
 * is escaped per line. The date comes in as text, in the form FormatLogDate makes.
 */
#include "runner/output/log_entry.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/json_string.h"

namespace runner::output {

std::string FormatLogDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the milliseconds within 0 to 999 before 1970 too: -1 ms
  // gives second -1 and 999 ms.
  auto ms = floor<milliseconds>(t);
  auto secs = floor<seconds>(ms);
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<int>((ms - secs).count()));
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

// What surrounds the text of every entry of one date and stream, escaped
// once: the one place an entry's form is written.
class EntryFrame {
 public:
  EntryFrame(std::string_view date, std::string_view stream) {
    head_.append(R"({"date":)");
    core::AppendJsonString(head_, date, core::JsonEscaping::kHtmlSafe);
    head_.append(R"(,"log":)");
    tail_.append(R"(,"stream":)");
    core::AppendJsonString(tail_, stream, core::JsonEscaping::kHtmlSafe);
    tail_.append("}\n");
  }
  void Append(std::string& out, std::string_view log) const {
    out.append(head_);
    core::AppendJsonString(out, log, core::JsonEscaping::kHtmlSafe);
    out.append(tail_);
  }

 private:
  std::string head_, tail_;
};

}  // namespace

void AppendLogEntry(std::string& out, std::string_view date, std::string_view log,
                    std::string_view stream) {
  EntryFrame(date, stream).Append(out, log);
}

// `from` must not exceed bytes.size(), as the unsigned subtraction below would wrap.
size_t AppendLogLines(std::string& out, std::string_view bytes, std::string_view stream,
                      std::string_view date, size_t from, size_t batch) {
  // Escaping rarely grows a line much; each entry adds about 60 bytes.
  out.reserve(out.size() + std::min(bytes.size() - from, batch) * 9 / 8 + 80);
  const EntryFrame frame(date, stream);
  size_t start = from;
  // "a\n" leaves start at 2, the size, so no empty entry follows.
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) {
      frame.Append(out, bytes.substr(start));
      return bytes.size();
    }
    frame.Append(out, bytes.substr(start, nl - start));
    start = nl + 1;
    // Tested after appending, so each call makes progress; bytes already in `out` count toward
    // `batch`.
    if (out.size() >= batch) break;
  }
  return start;
}

}  // namespace runner::output
