#include "runner/docker/docker_config.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/path.h"
#include "core/text.h"
#include "runner/docker/credential_helper.h"

namespace runner::docker {

namespace {

constexpr std::string_view kTokenUsername = "<token>";

// The "auth" entry of config.json: standard Base64, taken with or without
// its padding.
core::Result<std::string> DecodeAuthField(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return core::Base64Decode(text, core::Base64Alphabet::kStandard, core::Base64Padding::kUnpadded);
}
std::string GetString(const nlohmann::json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(where + "." + key + " is not a text");
  return it->get<std::string>();
}

}  // namespace

bool AuthConfig::Empty() const {
  return username.empty() && password.empty() && auth.empty() && identity_token.empty() &&
         registry_token.empty();
}

std::string DefaultDockerConfigDir() {
  if (const char* env = std::getenv("DOCKER_CONFIG"); env != nullptr && *env != '\0') return env;
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return config;
    return core::Fail(std::string("open ") + path + ": " + std::string(std::strerror(errno)));
  }
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::Fail(std::string("read ") + path + ": " + std::string(std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (core::TrimSpace(text).empty()) return config;

  // The parser's own messages quote the text near a fault, which may be a
  // secret: only the position is reported.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return core::Fail(path + ": invalid JSON near byte " + std::to_string(e.byte));
  }
  try {
    if (!doc.is_object()) throw std::invalid_argument("not a JSON object");
    if (auto it = doc.find("auths"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) throw std::invalid_argument("auths is not an object");
      for (const auto& [key, entry] : it->items()) {
        std::string where = "auths." + key;
        if (entry.is_null()) {
          config.auths_[key] = AuthConfig{.server_address = key};
          continue;
        }
        if (!entry.is_object()) throw std::invalid_argument(where + " is not an object");
        AuthConfig a;
        a.username = GetString(entry, "username", where);
        a.password = GetString(entry, "password", where);
        a.email = GetString(entry, "email", where);
        a.identity_token = GetString(entry, "identitytoken", where);
        a.registry_token = GetString(entry, "registrytoken", where);
        if (std::string encoded = GetString(entry, "auth", where); !encoded.empty()) {
          auto decoded = DecodeAuthField(encoded);
          if (!decoded) throw std::invalid_argument(where + ".auth is not valid base64");
          size_t colon = decoded->find(':');
          if (colon == std::string::npos || colon == 0) {
            throw std::invalid_argument(where + ".auth is not user:password");
          }
          a.username = decoded->substr(0, colon);
          a.password = decoded->substr(colon + 1);
          while (!a.password.empty() && a.password.back() == '\0') a.password.pop_back();
          while (!a.password.empty() && a.password.front() == '\0') a.password.erase(0, 1);
        }
        a.server_address = key;
        config.auths_[key] = std::move(a);
      }
    }
    config.creds_store_ = GetString(doc, "credsStore", "config");
    if (auto it = doc.find("credHelpers"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) throw std::invalid_argument("credHelpers is not an object");
      for (const auto& [key, helper] : it->items()) {
        if (!helper.is_string())
          throw std::invalid_argument("credHelpers." + key + " is not a text");
        config.cred_helpers_[key] = helper.get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    return core::Fail(path + ": " + std::string(e.what()));
  }
  return config;
}

AuthConfig DockerCliConfig::StoredAuth(const std::string& registry) const {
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
  if (auto it = cred_helpers_.find(registry); it != cred_helpers_.end()) helper = it->second;
  if (helper.empty()) return StoredAuth(registry);

  // A store or helper owns the secret; the stored entry adds the rest.
  AuthConfig auth = StoredAuth(registry);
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
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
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
  return core::Base64Encode(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                            core::Base64Alphabet::kUrl, core::Base64Padding::kPadded);
}

}  // namespace runner::docker
