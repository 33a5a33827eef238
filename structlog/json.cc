/*
 * Writes string pairs as one flat JSON object: DataJson filters a protobuf map into views, and
 * ObjectJson sorts and escapes them.
 */
#include "structlog/json.h"

#include <algorithm>
#include <vector>

#include "core/json_string.h"

namespace structlog {

// The entries come by value, so sorting reorders this function's own list.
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
    core::AppendJsonString(out, entries[i].first, core::JsonEscaping::kBytes);
    out.push_back(':');
    core::AppendJsonString(out, entries[i].second, core::JsonEscaping::kBytes);
  }
  out.push_back('}');
  return out;
}

std::string DataJson(const google::protobuf::Map<std::string, std::string>& data,
                     std::initializer_list<std::string_view> excluded) {
  // These are views into `data`, not copies; they are used up before the return, and the result
  // owns its text.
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
