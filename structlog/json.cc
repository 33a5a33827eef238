#include "structlog/json.h"

#include <algorithm>
#include <vector>

namespace structlog {

namespace {

bool NeedsEscape(unsigned char b) { return b < 0x20 || b == '"' || b == '\\'; }

}  // namespace

void WriteJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Runs of plain bytes are copied at once.
    size_t run = i;
    while (run < text.size() && !NeedsEscape(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    const auto b = static_cast<unsigned char>(text[run]);
    switch (b) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
    i = run + 1;
  }
  out.push_back('"');
}

std::string ObjectJson(JsonEntries entries) {
  if (entries.empty()) return {};
  // string_view compares as unsigned bytes.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(64 * entries.size());
  out.append(" {");
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    WriteJsonString(out, entries[i].first);
    out.push_back(':');
    WriteJsonString(out, entries[i].second);
  }
  out.push_back('}');
  return out;
}

std::string DataJson(const google::protobuf::Map<std::string, std::string>& data,
                     std::initializer_list<std::string_view> excluded) {
  JsonEntries entries;
  entries.reserve(data.size());
  for (const auto& [key, value] : data) {
    if (std::find(excluded.begin(), excluded.end(), key) == excluded.end()) {
      entries.emplace_back(key, value);
    }
  }
  return ObjectJson(std::move(entries));
}

}  // namespace structlog
