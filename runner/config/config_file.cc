// Reading and writing config.yaml.

#include <yaml-cpp/yaml.h>

#include <map>
#include <string>

#include "core/durable_file.h"
#include "core/duration.h"
#include "core/osfile.h"
#include "core/owned_file.h"
#include "core/path.h"
#include "core/text.h"
#include "runner/config/config.h"
#include "runner/config/fields.h"
#include "runner/config/yaml_scalar.h"
#include "runner/config/yaml_writer.h"
#include "runner/workdir/workdir.h"

namespace runner::config {

namespace {

// A value of the file that does not fit its field.
struct DecodeError {
  std::string message;
};

std::string Where(const YAML::Node& node, std::string_view key) {
  return "line " + std::to_string(node.Mark().line + 1) + ": " + std::string(key);
}

void ExpectScalar(const YAML::Node& node, std::string_view key, std::string_view what) {
  if (!node.IsScalar() && !node.IsNull()) {
    throw DecodeError{Where(node, key) + ": expected " + std::string(what)};
  }
}

void ReadText(const YAML::Node& node, std::string_view key, std::string& out) {
  ExpectScalar(node, key, "a text");
  // A quoted "" or "~" is a text; only a plain null is nothing.
  out = node.IsNull() ? std::string() : node.Scalar();
}

template <class Int>
void ReadInt(const YAML::Node& node, std::string_view key, Int& out) {
  ExpectScalar(node, key, "an integer");
  if (node.IsNull()) {
    out = 0;
    return;
  }
  try {
    out = node.as<Int>();
  } catch (const YAML::Exception&) {
    throw DecodeError{Where(node, key) + ": cannot read " + core::Quote(node.Scalar()) +
                      " as an integer"};
  }
}

void ReadBool(const YAML::Node& node, std::string_view key, bool& out) {
  ExpectScalar(node, key, "a boolean");
  if (node.IsNull()) {
    out = false;
    return;
  }
  try {
    out = node.as<bool>();
  } catch (const YAML::Exception&) {
    throw DecodeError{Where(node, key) + ": cannot read " + core::Quote(node.Scalar()) +
                      " as a boolean"};
  }
}

// A duration is a text of number-and-unit groups ("55s", "1m0s"); a bare
// number has no unit and is refused rather than guessed.
void ReadDuration(const YAML::Node& node, std::string_view key, std::chrono::nanoseconds& out) {
  ExpectScalar(node, key, "a duration");
  if (node.IsNull()) {
    out = std::chrono::nanoseconds(0);
    return;
  }
  const std::string& text = node.Scalar();
  bool plain = node.Tag() == "?";
  if (plain && ResolvePlain(text) != ScalarKind::kText) {
    throw DecodeError{Where(node, key) + ": cannot read " + text +
                      " as a duration (a duration needs a unit, such as \"55s\")"};
  }
  auto d = core::ParseDuration(text);
  if (!d) throw DecodeError{Where(node, key) + ": " + d.error().Message()};
  out = *d;
}

std::vector<std::string> ReadTextList(const YAML::Node& node, std::string_view key) {
  if (!node.IsSequence()) {
    throw DecodeError{Where(node, key) + ": expected a list of texts"};
  }
  std::vector<std::string> items;
  for (const YAML::Node& item : node) {
    std::string text;
    ReadText(item, key, text);
    items.push_back(std::move(text));
  }
  return items;
}

void ReadList(const YAML::Node& node, std::string_view key, std::vector<std::string>& out) {
  out = node.IsNull() ? std::vector<std::string>{} : ReadTextList(node, key);
}

void ReadOptionalList(const YAML::Node& node, std::string_view key,
                      std::optional<std::vector<std::string>>& out) {
  if (node.IsNull()) {
    out.reset();
  } else {
    out = ReadTextList(node, key);
  }
}

// Calls `field(key, value)` for every entry of a mapping; a null is an empty
// mapping. Unknown keys are the caller's to ignore.
template <class Fn>
void ForEachEntry(const YAML::Node& node, std::string_view what, Fn field) {
  if (node.IsNull()) return;
  if (!node.IsMap()) {
    throw DecodeError{Where(node, what) + ": expected a mapping"};
  }
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    field(entry.first.Scalar(), entry.second);
  }
}

void DecodeValue(const YAML::Node& v, const std::string& key, std::string& out) {
  ReadText(v, key, out);
}
void DecodeValue(const YAML::Node& v, const std::string& key, bool& out) { ReadBool(v, key, out); }
void DecodeValue(const YAML::Node& v, const std::string& key, int& out) { ReadInt(v, key, out); }
void DecodeValue(const YAML::Node& v, const std::string& key, std::chrono::nanoseconds& out) {
  ReadDuration(v, key, out);
}
void DecodeValue(const YAML::Node& v, const std::string& key, TextList& out) {
  ReadList(v, key, out);
}
void DecodeValue(const YAML::Node& v, const std::string& key, OptionalTextList& out) {
  ReadOptionalList(v, key, out);
}
void DecodeValue(const YAML::Node& v, const std::string& key, LogSettings& out);
void DecodeValue(const YAML::Node& v, const std::string& key, ContainerRuntimeConfig& out);

// The entries of a mapping into the fields of `r` their keys name; `prefix`
// leads the key paths in errors ("log_settings.").
template <class R>
void DecodeSection(const YAML::Node& node, std::string_view what, const std::string& prefix,
                   std::span<const Row<R>> rows, R& r) {
  ForEachEntry(node, what, [&](const std::string& name, const YAML::Node& v) {
    for (const Row<R>& row : rows) {
      if (row.key.empty() || row.key != name) continue;
      std::visit([&](auto member) { DecodeValue(v, prefix + name, r.*member); }, row.field);
    }
  });
}

void DecodeValue(const YAML::Node& v, const std::string& key, LogSettings& out) {
  DecodeSection(v, key, key + ".", LogSettingsRows(), out);
}
void DecodeValue(const YAML::Node& v, const std::string& key, ContainerRuntimeConfig& out) {
  DecodeSection(v, key, key + ".", ContainerRuntimeRows(), out);
}

Config DecodeConfig(const YAML::Node& root) {
  Config c;
  DecodeSection(root, "top level", "", ConfigRows(), c);
  return c;
}

// YAML allows a key once per mapping, but the parser keeps every entry and
// the decoder would let the last one win: an operator's second `server:`
// would go unseen. Every mapping of the document is checked, those of
// unknown sections too.
void RefuseDuplicateKeys(const YAML::Node& node, const std::string& path) {
  if (node.IsSequence()) {
    for (const YAML::Node& item : node) RefuseDuplicateKeys(item, path);
    return;
  }
  if (!node.IsMap()) return;
  std::map<std::string, int> first_line;
  for (const auto& entry : node) {
    std::string key_path = path;
    if (entry.first.IsScalar()) {
      const std::string& key = entry.first.Scalar();
      key_path = path.empty() ? key : path + "." + key;
      auto [first, inserted] = first_line.emplace(key, entry.first.Mark().line + 1);
      if (!inserted) {
        throw DecodeError{Where(entry.first, key_path) + ": duplicate key (first on line " +
                          std::to_string(first->second) + ")"};
      }
    }
    RefuseDuplicateKeys(entry.second, key_path);
  }
}

// Whether the quoted scalar that begins at `start` of `text` ends with its
// closing quote. The parser takes a quote left open at the end of the file
// as closed there ("debug" and a space from `level: "debug`).
bool QuoteClosed(std::string_view text, size_t start) {
  const char quote = text[start];
  for (size_t i = start + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
      } else {
        return true;
      }
    }
  }
  return false;
}

void RefuseUnclosedQuotes(const YAML::Node& node, std::string_view text, const std::string& key) {
  if (node.IsScalar()) {
    const int pos = node.Mark().pos;
    if (node.Tag() == "!" && pos >= 0 && static_cast<size_t>(pos) < text.size() &&
        (text[pos] == '"' || text[pos] == '\'') && !QuoteClosed(text, static_cast<size_t>(pos))) {
      throw DecodeError{Where(node, key) + ": the quote opened here is never closed"};
    }
    return;
  }
  if (node.IsSequence()) {
    for (const YAML::Node& item : node) RefuseUnclosedQuotes(item, text, key);
    return;
  }
  if (!node.IsMap()) return;
  for (const auto& entry : node) {
    RefuseUnclosedQuotes(entry.first, text, key.empty() ? "key" : key);
    const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : "?";
    RefuseUnclosedQuotes(entry.second, text, key.empty() ? name : key + "." + name);
  }
}

core::Result<Config> Parse(const std::string& text) {
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(text);
    // What follows a "---" would be silently left unread.
    if (documents.size() > 1) {
      const YAML::Mark mark = documents[1].Mark();
      return core::Fail((mark.line >= 0 ? "line " + std::to_string(mark.line + 1) + ": " : "") +
                        "a second document: the file holds one, without \"---\" in it");
    }
    YAML::Node root = documents.empty() ? YAML::Node() : documents.front();
    RefuseUnclosedQuotes(root, text, "");
    RefuseDuplicateKeys(root, "");
    return DecodeConfig(root);
  } catch (const DecodeError& e) {
    return core::Fail(e.message);
  } catch (const YAML::Exception& e) {
    return core::Fail(e.what());
  }
}

// Zeroes the values that equal their defaults, so that the file holds only
// what the operator changed. The log settings go as one: all five or none.
void ClearDefaults(Config& c) {
  ClearDefaults(ConfigRows(), c);
  if (HoldsDefaults(LogSettingsRows(), c.log_settings)) c.log_settings = LogSettings{};
  ClearDefaults(ContainerRuntimeRows(), c.container_runtime);
}

// Each stored field of `r` that is set, as `key: value`.
template <class R>
void EncodeSection(YamlWriter& w, std::span<const Row<R>> rows, const R& r);

void EncodeValue(YamlWriter& w, std::string_view key, bool always, const std::string& v) {
  if (always || !v.empty()) w.Text(key, v);
}
void EncodeValue(YamlWriter& w, std::string_view key, bool, bool v) {
  if (v) w.Bool(key, true);
}
void EncodeValue(YamlWriter& w, std::string_view key, bool, int v) {
  if (v != 0) w.Int(key, v);
}
void EncodeValue(YamlWriter& w, std::string_view key, bool, std::chrono::nanoseconds v) {
  if (v.count() != 0) w.Text(key, core::FormatDuration(v));
}
void EncodeValue(YamlWriter& w, std::string_view key, bool, const TextList& v) {
  if (!v.empty()) w.List(key, v);
}
// An empty list differs from none: it is written as "key: []".
void EncodeValue(YamlWriter& w, std::string_view key, bool, const OptionalTextList& v) {
  if (v) w.List(key, *v);
}
template <class Section>
void EncodeMapping(YamlWriter& w, std::string_view key, std::span<const Row<Section>> rows,
                   const Section& v) {
  if (v.IsEmpty()) return;
  w.BeginMapping(key);
  EncodeSection(w, rows, v);
  w.EndMapping();
}
void EncodeValue(YamlWriter& w, std::string_view key, bool, const LogSettings& v) {
  EncodeMapping(w, key, LogSettingsRows(), v);
}
void EncodeValue(YamlWriter& w, std::string_view key, bool, const ContainerRuntimeConfig& v) {
  EncodeMapping(w, key, ContainerRuntimeRows(), v);
}

template <class R>
void EncodeSection(YamlWriter& w, std::span<const Row<R>> rows, const R& r) {
  for (const Row<R>& row : rows) {
    if (row.key.empty()) continue;
    std::visit([&](auto member) { EncodeValue(w, row.key, row.always_written, r.*member); },
               row.field);
  }
}

std::string Encode(const Config& c) {
  YamlWriter w;
  EncodeSection(w, ConfigRows(), c);
  return w.str();
}

}  // namespace

const core::Error& ConfigNotFound() {
  static const core::Error kErr = core::Error::New("configuration file not found");
  return kErr;
}

core::Result<Config> Load(std::string_view directory, std::string_view root_command) {
  auto path = GetConfigPath(directory);
  if (!path) return core::Fail(path.error());
  // The file may hold a token and decides where jobs run: another user's
  // file, or a link to one, is not this runner's configuration.
  auto text = core::ReadOwnedFile(*path);
  if (!text) {
    if (core::IsFileNotFound(text.error())) {
      return core::Fail(core::Error::Wrapped(
          "configuration file not found. Run '" + std::string(root_command) + " configure' first",
          ConfigNotFound()));
    }
    return core::Fail(core::Wrap(text.error(), "failed to read config file"));
  }
  auto cfg = Parse(*text);
  if (!cfg) {
    return core::Fail(core::Wrap(core::Wrap(cfg.error(), *path), "failed to parse config file"));
  }
  if (!cfg->working_directory.empty()) {
    cfg->private_key_path = core::JoinPath({cfg->working_directory, workdir::kPrivateKeyFileName});
    cfg->public_key_path = core::JoinPath({cfg->working_directory, workdir::kPublicKeyFileName});
  }
  return cfg;
}

core::Status Config::Save() const {
  auto path = GetConfigPath(working_directory);
  if (!path) return core::Fail(path.error());
  Config copy = *this;
  ClearDefaults(copy);
  // Encoding cannot fail: every value has a YAML form.
  std::string text = Encode(copy);
  // A new file renamed into place: whatever stood at the path before (a
  // link, another user's file) is replaced, not written through.
  if (auto st = core::WriteFileReplacing(*path, text, 0600); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to write config file"));
  }
  return core::Ok();
}

}  // namespace runner::config
