// A small block-style YAML writer for config.yaml: mappings and lists
// indented by four spaces, an empty list written as "key: []", and every text
// quoted that would otherwise read back as something else ("123", "true",
// "~", ": x"), so a saved file loads into the same values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace runner::config {

class YamlWriter {
 public:
  void Text(std::string_view key, std::string_view value);
  void Int(std::string_view key, int64_t value);
  void Bool(std::string_view key, bool value);
  // An empty list is written as "key: []".
  void List(std::string_view key, const std::vector<std::string>& items);
  // Opens a nested mapping; the keys written until EndMapping belong to it.
  void BeginMapping(std::string_view key);
  void EndMapping();

  const std::string& str() const { return out_; }

 private:
  void Key(std::string_view key);
  std::string out_;
  int depth_ = 0;
};

// The scalar as it is written: bare when it reads back as the same text,
// otherwise double-quoted with escapes.
std::string YamlScalar(std::string_view text);

}  // namespace runner::config
