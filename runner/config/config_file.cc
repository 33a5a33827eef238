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

LogSettings DecodeLogSettings(const YAML::Node& node) {
  LogSettings s;
  ForEachEntry(node, "log_settings", [&](const std::string& name, const YAML::Node& v) {
    const std::string key = "log_settings." + name;
    if (name == "log_file") ReadText(v, key, s.log_file);
    if (name == "max_size_mb") ReadInt(v, key, s.max_size_mb);
    if (name == "max_backups") ReadInt(v, key, s.max_backups);
    if (name == "max_age_days") ReadInt(v, key, s.max_age_days);
    if (name == "level") ReadText(v, key, s.level);
  });
  return s;
}

ContainerRuntimeConfig DecodeContainerRuntime(const YAML::Node& node) {
  ContainerRuntimeConfig c;
  ForEachEntry(node, "container_runtime", [&](const std::string& name, const YAML::Node& v) {
    const std::string key = "container_runtime." + name;
    if (name == "socket_path") ReadText(v, key, c.socket_path);
    if (name == "docker_config_dir") ReadText(v, key, c.docker_config_dir);
    if (name == "cleanup_timeout_seconds") ReadInt(v, key, c.cleanup_timeout);
    if (name == "stop_timeout_seconds") ReadInt(v, key, c.stop_timeout);
    if (name == "remove_timeout_seconds") ReadInt(v, key, c.remove_timeout);
    if (name == "image_pull_policy") ReadText(v, key, c.image_pull_policy);
    if (name == "permission_fixer_image") ReadText(v, key, c.permission_fixer_image);
    if (name == "dropped_capabilities") ReadOptionalList(v, key, c.dropped_capabilities);
    if (name == "security_opts") ReadOptionalList(v, key, c.security_opts);
    if (name == "extra_hosts") ReadList(v, key, c.extra_hosts);
    if (name == "image_pull_timeout_seconds") ReadInt(v, key, c.image_pull_timeout);
  });
  return c;
}

Config DecodeConfig(const YAML::Node& root) {
  Config c;
  ForEachEntry(root, "top level", [&](const std::string& key, const YAML::Node& v) {
    if (key == "server") ReadText(v, key, c.server);
    if (key == "token") ReadText(v, key, c.token);
    if (key == "runner_id") ReadText(v, key, c.runner_id);
    if (key == "organization_id") ReadText(v, key, c.organization_id);
    if (key == "working_directory") ReadText(v, key, c.working_directory);
    if (key == "skippolling") ReadBool(v, key, c.skip_polling);
    if (key == "poll_timeout") ReadDuration(v, key, c.poll_timeout);
    if (key == "request_timeout") ReadDuration(v, key, c.request_timeout);
    if (key == "log_settings") c.log_settings = DecodeLogSettings(v);
    if (key == "execution_modes") ReadList(v, key, c.execution_modes);
    if (key == "container_runtime") c.container_runtime = DecodeContainerRuntime(v);
  });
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
  if (c.poll_timeout == kDefaultPollTimeout) c.poll_timeout = std::chrono::nanoseconds(0);
  if (c.request_timeout == kDefaultRequestTimeout) c.request_timeout = std::chrono::nanoseconds(0);
  if (c.log_settings == DefaultLogSettings()) c.log_settings = LogSettings{};
  ContainerRuntimeConfig& r = c.container_runtime;
  if (r.cleanup_timeout == kDefaultCleanupTimeout) r.cleanup_timeout = 0;
  if (r.stop_timeout == kDefaultStopTimeout) r.stop_timeout = 0;
  if (r.remove_timeout == kDefaultRemoveTimeout) r.remove_timeout = 0;
  if (r.image_pull_timeout == kDefaultImagePullTimeout) r.image_pull_timeout = 0;
  if (r.permission_fixer_image == kDefaultPermissionFixerImage) r.permission_fixer_image.clear();
  if (r.dropped_capabilities == DefaultDroppedCapabilities()) r.dropped_capabilities.reset();
  if (r.security_opts == DefaultSecurityOpts()) r.security_opts.reset();
}

std::string Encode(const Config& c) {
  YamlWriter w;
  w.Text("server", c.server);
  if (!c.token.empty()) w.Text("token", c.token);
  if (!c.runner_id.empty()) w.Text("runner_id", c.runner_id);
  if (!c.organization_id.empty()) w.Text("organization_id", c.organization_id);
  if (!c.working_directory.empty()) w.Text("working_directory", c.working_directory);
  if (c.skip_polling) w.Bool("skippolling", true);
  if (c.poll_timeout.count() != 0) w.Text("poll_timeout", core::FormatDuration(c.poll_timeout));
  if (c.request_timeout.count() != 0) {
    w.Text("request_timeout", core::FormatDuration(c.request_timeout));
  }
  if (const LogSettings& s = c.log_settings; !s.IsEmpty()) {
    w.BeginMapping("log_settings");
    if (!s.log_file.empty()) w.Text("log_file", s.log_file);
    if (s.max_size_mb != 0) w.Int("max_size_mb", s.max_size_mb);
    if (s.max_backups != 0) w.Int("max_backups", s.max_backups);
    if (s.max_age_days != 0) w.Int("max_age_days", s.max_age_days);
    if (!s.level.empty()) w.Text("level", s.level);
    w.EndMapping();
  }
  if (!c.execution_modes.empty()) w.List("execution_modes", c.execution_modes);
  if (const ContainerRuntimeConfig& r = c.container_runtime; !r.IsEmpty()) {
    w.BeginMapping("container_runtime");
    if (!r.socket_path.empty()) w.Text("socket_path", r.socket_path);
    if (!r.docker_config_dir.empty()) w.Text("docker_config_dir", r.docker_config_dir);
    if (r.cleanup_timeout != 0) w.Int("cleanup_timeout_seconds", r.cleanup_timeout);
    if (r.stop_timeout != 0) w.Int("stop_timeout_seconds", r.stop_timeout);
    if (r.remove_timeout != 0) w.Int("remove_timeout_seconds", r.remove_timeout);
    if (!r.image_pull_policy.empty()) w.Text("image_pull_policy", r.image_pull_policy);
    if (!r.permission_fixer_image.empty()) {
      w.Text("permission_fixer_image", r.permission_fixer_image);
    }
    if (r.dropped_capabilities) w.List("dropped_capabilities", *r.dropped_capabilities);
    if (r.security_opts) w.List("security_opts", *r.security_opts);
    if (!r.extra_hosts.empty()) w.List("extra_hosts", r.extra_hosts);
    if (r.image_pull_timeout != 0) w.Int("image_pull_timeout_seconds", r.image_pull_timeout);
    w.EndMapping();
  }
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
