/*
 * Reads the Docker CLI's config.json and answers which credentials belong to a registry. Load
 * turns the file into stored entries, a default store and per-registry helpers, and fails on a
 * malformed file rather than using half of it. GetAuthConfig then chooses a helper program or the
 * stored entries, and EncodeAuthConfig packs the result for the engine's header. A configuration
 * is not changed by lookups: each one returns a copy, and helpers are asked anew every time.
 */
#include "runner/docker/docker_config.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "core/base64.h"
#include "core/osfile.h"
#include "core/path.h"
#include "core/text.h"
#include "runner/docker/credential_helper.h"
#include "runner/json/fields.h"

namespace runner::docker {

namespace {

constexpr std::string_view kTokenUsername = "<token>";

// The "auth" entry of config.json: standard Base64, taken with or without
// its padding.
core::Result<std::string> DecodeAuthField(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // With the padding stripped, one strict decoder serves both spellings: "YTpiYw==" and "YTpiYw"
  // both give "a:bc".
  return core::Base64Decode(text, core::Base64Alphabet::kStandard, core::Base64Padding::kUnpadded);
}

// The entry of "auths" stored under `key`.
core::Result<AuthConfig> DecodeAuthEntry(const json::Value& v, const std::string& key) {
  const std::string where = "auths." + key;
  AuthConfig a;
  std::string encoded;
  const json::Field fields[] = {
      json::TextField(where, "username", &a.username),
      json::TextField(where, "password", &a.password),
      json::TextField(where, "email", &a.email),
      json::TextField(where, "identitytoken", &a.identity_token),
      json::TextField(where, "registrytoken", &a.registry_token),
      json::TextField(where, "auth", &encoded),
  };
  if (auto st = json::DecodeRecord(v, where, fields); !st) return core::Fail(st.error());
  // A non-empty "auth" replaces the username and password read above, whatever the order of the
  // members in the file.
  if (!encoded.empty()) {
    auto decoded = DecodeAuthField(encoded);
    if (!decoded) return core::Fail(where + ".auth is not valid base64");
    // The first colon splits, so a password may hold colons: "a:b:c" is user "a" with password
    // "b:c". An empty user is refused.
    size_t colon = decoded->find(':');
    if (colon == std::string::npos || colon == 0) {
      return core::Fail(where + ".auth is not user:password");
    }
    a.username = decoded->substr(0, colon);
    a.password = decoded->substr(colon + 1);
    while (!a.password.empty() && a.password.back() == '\0') a.password.pop_back();
    while (!a.password.empty() && a.password.front() == '\0') a.password.erase(0, 1);
  }
  a.server_address = key;
  return a;
}

}  // namespace

// The email and server address do not count, so an entry that holds only those still means an
// anonymous pull.
bool AuthConfig::Empty() const {
  return username.empty() && password.empty() && auth.empty() && identity_token.empty() &&
         registry_token.empty();
}

std::string DefaultDockerConfigDir() {
  // A variable that is set but empty counts as unset, here and for HOME below.
  if (const char* env = std::getenv("DOCKER_CONFIG"); env != nullptr && *env != '\0') return env;
  std::string home;
  passwd pw{};
  passwd* found = nullptr;
  std::array<char, 16384> buf{};  // getpwuid's own buffer is shared between threads
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
             pw.pw_dir != nullptr) {
    // pw_dir points into buf, so the text is copied into home here.
    home = pw.pw_dir;
  }
  if (home.empty()) return "";
  return core::JoinPath({home, ".docker"});
}

std::string ConvertToHostname(std::string_view url) {
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    url.remove_prefix(8);
  }
  return std::string(url.substr(0, url.find('/')));
}

core::Result<DockerCliConfig> DockerCliConfig::Load(const std::string& dir) {
  DockerCliConfig config;
  if (dir.empty()) return config;
  std::string path = core::JoinPath({dir, "config.json"});
  core::Result<std::string> read = core::ReadFile(path);
  if (!read) {
    // Only a missing file means no configuration; one that exists but cannot be read is an error,
    // so its credentials are not silently ignored.
    if (core::IsFileNotFound(read.error())) return config;
    return core::Fail(read.error());
  }
  const std::string& text = *read;
  if (core::TrimSpace(text).empty()) return config;

  // The parser's own messages quote the text near a fault, which may be a
  // secret: only the position is reported.
  auto doc = json::Parse(text, json::SyntaxErrors::kPositionOnly);
  if (!doc) return core::Fail(core::Wrap(doc.error(), path));
  const json::Field fields[] = {
      {"auths",
       [&](const json::Value& v) {
         return json::DecodeMembers(v, "auths", "object",
                                    [&](const std::string& key, const json::Value& entry) {
                                      // The key goes along because it names the entry in error
                                      // texts and becomes its server address.
                                      auto auth = DecodeAuthEntry(entry, key);
                                      if (!auth) return core::Status(core::Fail(auth.error()));
                                      config.auths_[key] = *std::move(auth);
                                      return core::Ok();
                                    });
       }},
      json::TextField("config", "credsStore", &config.creds_store_),
      json::TextMapField("config", "credHelpers", &config.cred_helpers_),
  };
  if (auto st = json::DecodeRecord(*doc, "config", fields); !st) {
    return core::Fail(core::Wrap(st.error(), path));
  }
  return config;
}

AuthConfig DockerCliConfig::StoredAuth(const std::string& registry) const {
  // The exact key goes first: kDefaultRegistryAuthKey is itself a URL and would never equal a bare
  // host name below.
  if (auto it = auths_.find(registry); it != auths_.end()) return it->second;
  // Entries are often stored under a URL ("https://ghcr.io/v1/").
  for (const auto& [key, auth] : auths_) {
    if (ConvertToHostname(key) == registry) return auth;
  }
  return {};
}

core::Result<AuthConfig> DockerCliConfig::GetAuthConfig(const core::Context& ctx,
                                                        const std::string& registry) const {
  std::string helper = creds_store_;
  // A per-registry entry overrides the store even when its value is empty, which leads to the
  // stored entries.
  if (auto it = cred_helpers_.find(registry); it != cred_helpers_.end()) helper = it->second;
  if (helper.empty()) return StoredAuth(registry);

  // A store or helper owns the secret; the stored entry adds the rest.
  AuthConfig auth = StoredAuth(registry);
  // Cleared before the helper is asked, so that a helper without an answer leaves no stored
  // password or identity token behind. The email and registry token stay.
  auth.username.clear();
  auth.password.clear();
  auth.identity_token.clear();
  auth.server_address = registry;
  auto creds = GetHelperCredentials(ctx, helper, registry);
  if (!creds) return core::Fail(creds.error());
  if (*creds) {
    if ((*creds)->username == kTokenUsername) {
      auth.identity_token = (*creds)->secret;
    } else {
      auth.username = (*creds)->username;
      auth.password = (*creds)->secret;
    }
  }
  return auth;
}

std::string EncodeAuthConfig(const AuthConfig& auth) {
  json::Value j = json::Value::object();
  // Empty members are left out, but the result is never empty text, even for an empty AuthConfig.
  // A caller that wants an anonymous pull must test Empty() first.
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  put("username", auth.username);
  put("password", auth.password);
  put("auth", auth.auth);
  put("email", auth.email);
  put("serveraddress", auth.server_address);
  put("identitytoken", auth.identity_token);
  put("registrytoken", auth.registry_token);
  return core::Base64Encode(json::Write(j, json::Escaping::kStandard), core::Base64Alphabet::kUrl,
                            core::Base64Padding::kPadded);
}

}  // namespace runner::docker
