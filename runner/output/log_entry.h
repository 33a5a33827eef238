// The step log format: one JSON object per output line,
//   {"date":"2024-05-01T12:00:00.000Z","log":"<line>","stream":"stdout"}\n
// with the members in that order, no white space, and strings in the
// platform's HTML-safe escaping (core::JsonEscaping::kHtmlSafe), so the reader can
// embed them in HTML: < > & and U+2028/U+2029 as \u escapes, control
// characters escaped, each byte that is not valid UTF-8 replaced by U+FFFD.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace runner::output {

// UTC, milliseconds, trailing zeros kept: "2024-05-01T12:00:00.120Z".
std::string FormatLogDate(std::chrono::system_clock::time_point t);

// Appends the entry line of one output line (no newline inside `log`).
void AppendLogEntry(std::string& out, std::string_view date, std::string_view log,
                    std::string_view stream);

// Appends the entry lines of `bytes`: one per newline-separated piece,
// empty pieces included, except that text ending in a newline yields no
// extra entry for the empty piece after it. Every entry carries `date`.
// In batches: from the line that starts at `from` on, and only until `out`
// holds at least `batch` bytes (at least one line goes in, when one is
// left), so a caller can write many lines out through a buffer of about
// `batch` bytes. Returns where the next batch starts: bytes.size() once
// every line is in.
size_t AppendLogLines(std::string& out, std::string_view bytes, std::string_view stream,
                      std::string_view date, size_t from = 0,
                      size_t batch = std::string_view::npos);

}  // namespace runner::output
