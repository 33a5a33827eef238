#include "runner/config/yaml_writer.h"

#include "core/utf8.h"
#include "runner/config/yaml_scalar.h"

namespace runner::config {

namespace {

constexpr int kIndent = 4;
const char kHex[] = "0123456789ABCDEF";

}  // namespace

std::string YamlScalar(std::string_view text) {
  if (!NeedsQuotes(text)) return std::string(text);
  // YAML cannot carry bytes that are not UTF-8; such bytes become U+FFFD.
  std::string valid = core::ToValidUtf8(text);
  std::string out = "\"";
  for (unsigned char c : valid) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void YamlWriter::Key(std::string_view key) {
  out_.append(static_cast<size_t>(depth_) * kIndent, ' ');
  out_.append(key);
  out_ += ':';
}

void YamlWriter::Text(std::string_view key, std::string_view value) {
  Key(key);
  out_ += ' ' + YamlScalar(value) + '\n';
}

void YamlWriter::Int(std::string_view key, int64_t value) {
  Key(key);
  out_ += ' ' + std::to_string(value) + '\n';
}

void YamlWriter::Bool(std::string_view key, bool value) {
  Key(key);
  out_ += value ? " true\n" : " false\n";
}

void YamlWriter::List(std::string_view key, const std::vector<std::string>& items) {
  Key(key);
  if (items.empty()) {
    out_ += " []\n";
    return;
  }
  out_ += '\n';
  for (const std::string& item : items) {
    out_.append(static_cast<size_t>(depth_ + 1) * kIndent, ' ');
    out_ += "- " + YamlScalar(item) + '\n';
  }
}

void YamlWriter::BeginMapping(std::string_view key) {
  Key(key);
  out_ += '\n';
  ++depth_;
}

void YamlWriter::EndMapping() {
  if (depth_ > 0) --depth_;
}

}  // namespace runner::config
