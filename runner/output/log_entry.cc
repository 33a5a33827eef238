#include "runner/output/log_entry.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "core/utf8.h"

namespace runner::output {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes copied as they are: printable ASCII other than " \ < > &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

void AppendUnicodeEscape(std::string& out, unsigned code) {
  char esc[6] = {'\\',
                 'u',
                 kHex[(code >> 12) & 0xF],
                 kHex[(code >> 8) & 0xF],
                 kHex[(code >> 4) & 0xF],
                 kHex[code & 0xF]};
  out.append(esc, sizeof esc);
}

}  // namespace

std::string FormatLogDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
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

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t code_point;
      size_t n = core::DecodeUtf8(s, i, code_point);
      if (n == 0) {
        out.append(kReplacement);
        i += 1;
      } else if (code_point == 0x2028 || code_point == 0x2029) {
        // U+2028 and U+2029 end a line in JavaScript source.
        AppendUnicodeEscape(out, code_point);
        i += n;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:  // other control characters and < > &
        AppendUnicodeEscape(out, c);
        break;
    }
    ++i;
  }
  out.push_back('"');
}

void AppendLogEntry(std::string& out, std::string_view date, std::string_view log,
                    std::string_view stream) {
  out.append(R"({"date":)");
  AppendJsonString(out, date);
  out.append(R"(,"log":)");
  AppendJsonString(out, log);
  out.append(R"(,"stream":)");
  AppendJsonString(out, stream);
  out.append("}\n");
}

std::string FormatLogLines(std::string_view bytes, std::string_view stream, std::string_view date) {
  std::string out;
  // Escaping rarely grows a line much; each entry adds about 60 bytes.
  out.reserve(bytes.size() + bytes.size() / 8 + 80);
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < bytes.size()) AppendLogEntry(out, date, bytes.substr(start), stream);
      break;
    }
    AppendLogEntry(out, date, bytes.substr(start, nl - start), stream);
    start = nl + 1;
  }
  return out;
}

}  // namespace runner::output
