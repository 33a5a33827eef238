/*
 * Answers Docker Engine API calls on a Unix socket from lists held in memory, with no process,
 * image or network behind them. Tests set scripts and read state through the public methods while
 * the server calls the handlers; both sides share that state under mu_. Handlers that change what
 * another call may be waiting for notify cv_, which wakes held pulls, followed logs and container
 * waits. Image names pass through NormalizeImage before they are stored or compared, so scripts,
 * pulls and creates agree on one spelling.
 */
#include "testsupport/fake_docker_engine.h"

#include <algorithm>
#include <cstdio>

#include "core/text.h"
#include "testsupport/base64.h"
#include "testsupport/eventually.h"

namespace testsupport {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Nothing notifies cv_ when a client hangs up, so waiting handlers wake at least this often to ask
// ClientGone().
constexpr auto kWaitSlice = 20ms;

// Returns -1 for a character that is no hex digit, which lets PercentDecode test a digit before
// using it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%2F" into "/" (2 * 16 + 15 = 47). A broken or cut-off escape such as "%4" or "%zz" is
// copied as it stands. Only query strings use plus as a space; in a path it stays a plus.
std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its value. A part without "=" gets
// an empty value, and of a repeated key the first one stays, because emplace does not overwrite.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  if (q.empty()) return out;
  for (const std::string& part : core::SplitString(q, '&')) {
    size_t eq = part.find('=');
    std::string k = PercentDecode(part.substr(0, eq), true);
    std::string v = eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1), true);
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

// Splits "/v1.41/rest" into "1.41" and "/rest".
bool SplitVersion(std::string_view path, std::string* version, std::string* rest) {
  // "/volumes" also begins with "/v"; the check for digits and dots below is what refuses it,
  // since "olumes" is no version. The outputs are written only on success.
  if (!path.starts_with("/v")) return false;
  size_t slash = path.find('/', 1);
  std::string_view v = path.substr(2, slash == std::string_view::npos ? path.npos : slash - 2);
  if (v.empty() ||
      !std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return false;
  }
  *version = std::string(v);
  *rest = slash == std::string_view::npos ? "" : std::string(path.substr(slash));
  return true;
}

// Route-style matching on a decoded path: "{x}" one segment, "{x...}" the rest.
bool PathMatches(std::string_view pattern, std::string_view path) {
  std::vector<std::string> p = core::SplitString(pattern, '/');
  std::vector<std::string> s = core::SplitString(path, '/');
  for (size_t i = 0; i < p.size(); ++i) {
    // Has to come before the two tests below: "{x...}" also ends with "}", and the rest it stands
    // for may be empty, when the path has no segment left.
    if (p[i].starts_with("{") && p[i].ends_with("...}")) return true;
    if (i >= s.size()) return false;
    if (p[i].starts_with("{") && p[i].ends_with("}")) {
      if (s[i].empty()) return false;
      continue;
    }
    if (p[i] != s[i]) return false;
  }
  // Every pattern segment has matched by now; a path with more segments than the pattern is still
  // refused.
  return p.size() == s.size();
}

// Labels whose value is not a string are dropped, and anything but an object gives no labels.
std::map<std::string, std::string> LabelsOf(const Json& j) {
  std::map<std::string, std::string> out;
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// Builds the eight-byte header of Docker's multiplexed log stream: the stream kind, three zero
// bytes, then the payload length with its highest byte first. A payload of 300 bytes gives 0, 0,
// 1, 44. The braced list keeps the zero bytes, at which a C string would end.
std::string Frame(const testsupport::LogFrame& f) {
  uint32_t n = static_cast<uint32_t>(f.payload.size());
  std::string h = {static_cast<char>(f.kind),
                   0,
                   0,
                   0,
                   static_cast<char>(n >> 24),
                   static_cast<char>(n >> 16),
                   static_cast<char>(n >> 8),
                   static_cast<char>(n)};
  return h + f.payload;
}

// A request's body when it is a JSON object.
std::optional<Json> ObjectBody(const HttpRequest& r) {
  // With exceptions switched off by the last argument, bad JSON comes back as a discarded value,
  // which the handlers turn into a 400.
  Json body = Json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// The network a container create request names ("" for none).
std::string NetworkModeOf(const Json& config) {
  // Needed before the lookup: operator[] on a const Json must not be given a key that is absent.
  if (!config.contains("HostConfig")) return "";
  return config["HostConfig"].value("NetworkMode", std::string());
}

const Headers kJson = {{"Content-Type", "application/json"}};

// The "label" entries of a list call's "filters"; nothing when the filters
// are not JSON.
std::optional<std::vector<std::string>> WantedLabels(const HttpRequest& r) {
  // Without a "filters" parameter the list stays empty, and LabelsMatch then accepts everything.
  std::vector<std::string> wanted;
  if (auto f = r.QueryParam("filters")) {
    Json filters = Json::parse(*f, nullptr, false);
    if (filters.is_discarded()) return std::nullopt;
    if (filters.contains("label")) {
      // The filter is an object such as {"label": {"owner=ci": true}}: the wanted labels are its
      // keys, and the values beside them are not looked at.
      for (const auto& [label, on] : filters["label"].items()) wanted.push_back(label);
    }
  }
  return wanted;
}

// Whether `labels` holds every one of `wanted` ("key=value" or "key").
bool LabelsMatch(const std::map<std::string, std::string>& labels,
                 const std::vector<std::string>& wanted) {
  // Splits at the first "=" only, so "a=b=c" asks for label "a" with the value "b=c". A wanted
  // entry without "=" asks just for the key to be there.
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& l) {
    size_t eq = l.find('=');
    auto it = labels.find(l.substr(0, eq));
    return it != labels.end() && (eq == std::string::npos || it->second == l.substr(eq + 1));
  });
}

// The engine's answer to a create or inspect call: the volume as it stands.
HttpReply VolumeReply(int status, const FakeDockerEngine::Volume& v) {
  // The volume is a reference into volumes_, so callers hold mu_ until the reply has been built.
  return HttpReply{.status = status,
                   .headers = kJson,
                   .body = Json{{"Name", v.name},
                                {"Driver", "local"},
                                {"Mountpoint", "/var/lib/docker/volumes/" + v.name + "/_data"},
                                {"Labels", v.labels}}
                               .dump()};
}

// A whole reply from a streaming handler.
void Send(HttpStream& out, const HttpReply& reply) {
  out.Start(reply.status, reply.headers);
  out.Write(reply.body);
}

}  // namespace

// Gives each image one full spelling for use as a key: "busybox" becomes
// "docker.io/library/busybox:latest", and "localhost:5000/app:1" keeps its host and tag. With a
// digest the tag is dropped, so "app:1@sha256:ab" becomes "docker.io/library/app@sha256:ab".
std::string NormalizeImage(std::string_view image) {
  std::string name(image);
  std::string digest;
  // The digest is cut off first because it holds a colon of its own, which the tag search below
  // would otherwise find.
  if (size_t at = name.find('@'); at != std::string::npos) {
    digest = name.substr(at);
    name.resize(at);
  }
  std::string tag = "latest";
  const size_t last_slash = name.rfind('/');
  // A colon counts as the start of a tag only after the last slash; in "localhost:5000/app" it
  // belongs to the port, and the tag stays "latest".
  if (size_t colon = name.rfind(':');
      colon != std::string::npos && (last_slash == std::string::npos || colon > last_slash)) {
    // A name that ends in a bare colon also gets "latest"; HandlePull makes such a name when the
    // request has no tag.
    if (colon + 1 < name.size()) tag = name.substr(colon + 1);
    name.resize(colon);
  }
  std::string domain = "docker.io";
  std::string path = name;
  if (size_t slash = name.find('/'); slash != std::string::npos) {
    std::string head = name.substr(0, slash);
    // The first part is a registry only if it has a dot or a colon or is "localhost"; in
    // "team/app" it is part of the path on docker.io.
    if (head.find_first_of(".:") != std::string::npos || head == "localhost") {
      domain = head == "index.docker.io" ? "docker.io" : head;
      path = name.substr(slash + 1);
    }
  }
  if (domain == "docker.io" && path.find('/') == std::string::npos) path = "library/" + path;
  return domain + "/" + path + (digest.empty() ? ":" + tag : digest);
}

// The socket lies in this object's own directory, so several engines can run side by side. The
// routes are installed last, since Install needs the server to exist.
FakeDockerEngine::FakeDockerEngine() : socket_((dir_.path() / "docker.sock").string()) {
  server_ = std::make_unique<HttpServer>(HttpServerOptions{.tcp = false, .unix_socket = socket_});
  Install();
}

FakeDockerEngine::~FakeDockerEngine() {
  {
    std::lock_guard lock(mu_);
    hold_all_pulls_ = false;
  }
  cv_.notify_all();
  // The routes call back into this object, so the server is stopped here in the destructor body,
  // while the mutex and the lists they use still exist.
  server_->Stop();
}

std::string FakeDockerEngine::Host() const { return "unix://" + socket_; }

// Every refusal has the engine's error form, a JSON object with a "message".
HttpReply FakeDockerEngine::Error(int status, const std::string& message) const {
  return HttpReply{.status = status, .headers = kJson, .body = Json{{"message", message}}.dump()};
}

// Changes only the header that Ping sends; an empty string leaves the header out. Versions in
// request paths are checked for their form, not compared with this one.
void FakeDockerEngine::SetApiVersion(std::string version) {
  std::lock_guard lock(mu_);
  api_version_ = std::move(version);
}

// The pattern is given without the version: "/containers/create" is registered as
// "/{version}/containers/create".
void FakeDockerEngine::FailCall(const std::string& method, const std::string& pattern, int status,
                                const std::string& message) {
  server_->Reply(method, "/{version}" + pattern, Error(status, message));
}

void FakeDockerEngine::AddImage(const std::string& image) {
  std::lock_guard lock(mu_);
  images_.insert(NormalizeImage(image));
}

bool FakeDockerEngine::HasImage(const std::string& image) const {
  std::lock_guard lock(mu_);
  return images_.contains(NormalizeImage(image));
}

// Replaces the script as a whole. A pull already waiting reads the new one once it is released,
// but a new script with hold off does not release it.
void FakeDockerEngine::SetPull(const std::string& image, PullScript script) {
  std::lock_guard lock(mu_);
  pull_scripts_[NormalizeImage(image)] = std::move(script);
}

// CreateContainer copies the script into the container, so this affects containers created later
// and not those that exist.
void FakeDockerEngine::SetContainer(const std::string& image, ContainerScript script) {
  std::lock_guard lock(mu_);
  container_scripts_[NormalizeImage(image)] = std::move(script);
}

// Affects pulls that arrive from now on; one that is already past the check in HandlePull goes on.
void FakeDockerEngine::HoldPulls() {
  std::lock_guard lock(mu_);
  hold_all_pulls_ = true;
}

std::vector<std::string> FakeDockerEngine::PullsWaiting() const {
  std::lock_guard lock(mu_);
  return pulls_waiting_;
}

// HandlePull notifies cv_ as it adds a waiting pull, so this returns without polling. The names it
// counts are of pulls waiting now, not of all that ever waited.
bool FakeDockerEngine::WaitForPullsWaiting(size_t n, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return WaitFor(cv_, lock, timeout, [&] { return pulls_waiting_.size() >= n; });
}

void FakeDockerEngine::ReleasePull(const std::string& image) {
  {
    std::lock_guard lock(mu_);
    // The entry stays until a held pull of this image takes it, so a release may come before its
    // pull. It is a set: releasing twice before a pull has taken the first lets one pull through,
    // not two.
    pulls_released_.insert(NormalizeImage(image));
  }
  cv_.notify_all();
}

void FakeDockerEngine::ReleaseAllPulls() {
  {
    std::lock_guard lock(mu_);
    hold_all_pulls_ = false;
    // Clearing the flags frees only pulls still to come. A waiting pull looks for its name in
    // pulls_released_, so the names have to be added as well.
    for (auto& [image, script] : pull_scripts_) script.hold = false;
    for (const std::string& image : pulls_waiting_) pulls_released_.insert(image);
  }
  cv_.notify_all();
}

std::vector<std::string> FakeDockerEngine::PullsStarted() const {
  std::lock_guard lock(mu_);
  return pulls_started_;
}

int FakeDockerEngine::MaxConcurrentPulls() const {
  std::lock_guard lock(mu_);
  return max_pulls_;
}

// Builds the list anew from the server's own record at each call, so it includes requests that
// were refused. A body or auth header that does not parse leaves its field unset, while raw_auth
// keeps the header as it was sent.
std::vector<EngineRequest> FakeDockerEngine::Requests() const {
  std::vector<EngineRequest> out;
  for (const HttpRequest& r : server_->Requests()) {
    EngineRequest e;
    e.method = r.method;
    std::string rest;
    if (SplitVersion(r.path, &e.version, &rest)) {
      e.path = PercentDecode(rest, false);
    } else {
      // A path without a version is recorded too, with the version left empty, so a test can see
      // that the prefix was missing.
      e.path = PercentDecode(r.path, false);
    }
    e.query = ParseQuery(r.query);
    if (!r.body.empty()) {
      Json j = Json::parse(r.body, nullptr, false);
      if (!j.is_discarded()) e.body = std::move(j);
    }
    if (auto a = r.Header("X-Registry-Auth")) {
      e.raw_auth = *a;
      if (auto decoded = DecodeBase64(*a, Base64Form::kUrl)) {
        Json j = Json::parse(*decoded, nullptr, false);
        if (!j.is_discarded()) e.auth = std::move(j);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The pattern is matched against the path after its version and decoding, as in
// "/containers/{id}/start"; "*" stands for every method.
std::vector<EngineRequest> FakeDockerEngine::Requests(std::string_view method,
                                                      std::string_view pattern) const {
  std::vector<EngineRequest> out;
  for (EngineRequest& e : Requests()) {
    if ((method == "*" || method == e.method) && PathMatches(pattern, e.path)) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<FakeDockerEngine::Container> FakeDockerEngine::Containers() const {
  std::lock_guard lock(mu_);
  return containers_;
}

std::optional<FakeDockerEngine::Container> FakeDockerEngine::FindContainer(
    const std::string& id_or_name) const {
  std::lock_guard lock(mu_);
  // Lookup is not const because it hands out a pointer that can be written through; here it is
  // only read, and the container is copied before the lock goes.
  Container* c = const_cast<FakeDockerEngine*>(this)->Lookup(id_or_name);
  if (c == nullptr) return std::nullopt;
  return *c;
}

std::vector<FakeDockerEngine::Network> FakeDockerEngine::Networks() const {
  std::lock_guard lock(mu_);
  return networks_;
}

std::vector<FakeDockerEngine::Volume> FakeDockerEngine::Volumes() const {
  std::lock_guard lock(mu_);
  std::vector<Volume> out;
  for (const auto& [name, v] : volumes_) out.push_back(v);
  return out;
}

// Puts a container in place without the checks of CreateContainer: the image need not exist and no
// script is looked up. Its config names no network and no mounts.
std::string FakeDockerEngine::AddContainer(const std::string& name, const std::string& image,
                                           std::map<std::string, std::string> labels,
                                           const std::string& state) {
  std::lock_guard lock(mu_);
  Container c;
  c.id = NewId();
  c.name = name;
  c.image = image;
  c.labels = std::move(labels);
  c.config = Json{{"Image", image}};
  c.state = state;
  // StartContainer reads this flag: a container added as running runs on again when it is stopped
  // and restarted, while one added in another state exits as soon as it is started.
  c.script.hang = state == "running";
  containers_.push_back(c);
  return c.id;
}

// Makes 64 characters, the length of a Docker id: 48 times "c" and the counter as 16 hex digits,
// so a counter of 26 ends in "000000000000001a". Containers, networks and unnamed volumes share
// the counter, and callers hold mu_ for it.
std::string FakeDockerEngine::NewId() {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(next_id_++));
  return std::string(48, 'c') + buf;
}

// Callers hold mu_, and the pointer is good only until containers_ changes or the lock is let go.
// A leading slash is dropped because the engine lists names with one.
FakeDockerEngine::Container* FakeDockerEngine::Lookup(const std::string& id_or_name) {
  std::string name = id_or_name.starts_with("/") ? id_or_name.substr(1) : id_or_name;
  for (Container& c : containers_) {
    if (c.id == id_or_name || c.name == name) return &c;
  }
  // Short ids are tried only after no full id or name has matched, and need at least 12
  // characters. The first match wins, and since ids from NewId share their first 48 characters,
  // only a longer prefix tells two apart.
  if (id_or_name.size() >= 12) {
    for (Container& c : containers_) {
      if (c.id.starts_with(id_or_name)) return &c;
    }
  }
  return nullptr;
}

// Checks only that the path starts with something like "/v1.41"; the number itself does not
// matter. The reply is filled in only when this returns false.
bool FakeDockerEngine::VersionOk(const HttpRequest& r, HttpReply* reply) const {
  std::string version, rest;
  if (SplitVersion(r.path, &version, &rest)) return true;
  *reply = Error(400, "fake engine: no API version prefix in " + r.path);
  return false;
}

// Ties each route to a member function through one of two adapters. Handlers that may wait for an
// event or send their answer in pieces get the stream; the others return a whole reply.
void FakeDockerEngine::Install() {
  HttpServer& s = *server_;
  auto reply = [&](const char* method, const char* pattern,
                   HttpReply (FakeDockerEngine::*handler)(const HttpRequest&)) {
    // The handler is captured by value because this function's locals are gone by the time a
    // request comes in.
    s.Handle(method, pattern,
             [this, handler](const HttpRequest& r) { return (this->*handler)(r); });
  };
  auto stream = [&](const char* method, const char* pattern,
                    void (FakeDockerEngine::*handler)(const HttpRequest&, HttpStream&)) {
    s.HandleStream(method, pattern, [this, handler](const HttpRequest& r, HttpStream& out) {
      (this->*handler)(r, out);
    });
  };
  reply("*", "/{rest...}", &FakeDockerEngine::Unrouted);
  reply("GET", "/_ping", &FakeDockerEngine::Ping);

  reply("POST", "/{version}/containers/create", &FakeDockerEngine::CreateContainer);
  reply("GET", "/{version}/containers/json", &FakeDockerEngine::ListContainers);
  reply("POST", "/{version}/containers/{id}/start", &FakeDockerEngine::StartContainer);
  reply("POST", "/{version}/containers/{id}/stop", &FakeDockerEngine::StopContainer);
  reply("DELETE", "/{version}/containers/{id}", &FakeDockerEngine::RemoveContainer);
  stream("POST", "/{version}/containers/{id}/wait", &FakeDockerEngine::HandleWait);
  stream("GET", "/{version}/containers/{id}/logs", &FakeDockerEngine::HandleLogs);

  // An image name may itself contain slashes, so the route takes the whole rest of the path, with
  // the final "/json" in it; InspectImage cuts that off.
  reply("GET", "/{version}/images/{name...}", &FakeDockerEngine::InspectImage);
  stream("POST", "/{version}/images/create", &FakeDockerEngine::HandlePull);

  stream("POST", "/{version}/networks/create", &FakeDockerEngine::HandleNetworkCreate);
  reply("GET", "/{version}/networks", &FakeDockerEngine::ListNetworks);
  reply("DELETE", "/{version}/networks/{id}", &FakeDockerEngine::RemoveNetwork);
  reply("POST", "/{version}/volumes/create", &FakeDockerEngine::CreateVolume);
  reply("GET", "/{version}/volumes", &FakeDockerEngine::ListVolumes);
  reply("GET", "/{version}/volumes/{name}", &FakeDockerEngine::InspectVolume);
  reply("DELETE", "/{version}/volumes/{name}", &FakeDockerEngine::RemoveVolume);
}

// Anything else: unversioned paths are refused, unknown ones not found.
HttpReply FakeDockerEngine::Unrouted(const HttpRequest& r) {
  HttpReply reply;
  if (!VersionOk(r, &reply)) return reply;
  return Error(404, "page not found");
}

// The path has no version because a client asks here to learn which one to use.
HttpReply FakeDockerEngine::Ping(const HttpRequest&) {
  std::lock_guard lock(mu_);
  HttpReply reply{.status = 200, .headers = {{"Ostype", "linux"}}, .body = "OK"};
  if (!api_version_.empty()) reply.headers.emplace_back("Api-Version", api_version_);
  return reply;
}

HttpReply FakeDockerEngine::CreateContainer(const HttpRequest& r) {
  std::optional<Json> parsed = ObjectBody(r);
  if (!parsed) return Error(400, "invalid JSON body");
  const Json& body = *parsed;
  std::string name = r.QueryParam("name").value_or("");
  std::string image = body.value("Image", "");
  // Held from the first check to the push_back, so two requests cannot both find the same name
  // free.
  std::lock_guard lock(mu_);
  if (!images_.contains(NormalizeImage(image))) return Error(404, "No such image: " + image);
  if (!name.empty()) {
    // Lookup also matches ids and id prefixes, so the name is compared again: only a real clash of
    // names is a conflict.
    if (Container* other = Lookup(name); other != nullptr && other->name == name) {
      return Error(409, "Conflict. The container name \"/" + name +
                            "\" is already in use by container \"" + other->id + "\"");
    }
  }
  std::string network = NetworkModeOf(body);
  // These modes are built into the engine and have no entry in networks_; any other value must be
  // the name or id of a network created here.
  if (!network.empty() && network != "none" && network != "bridge" && network != "host" &&
      network != "default") {
    bool found = std::any_of(networks_.begin(), networks_.end(), [&](const Network& n) {
      return n.name == network || n.id == network;
    });
    if (!found) return Error(404, "network " + network + " not found");
  }
  Container c;
  c.id = NewId();
  c.name = name;
  c.image = image;
  c.labels = LabelsOf(body.value("Labels", Json::object()));
  c.config = body;
  c.state = "created";
  // The container gets its own copy of the script; without one it keeps the default
  // ContainerScript.
  if (auto it = container_scripts_.find(NormalizeImage(image)); it != container_scripts_.end()) {
    c.script = it->second;
  }
  containers_.push_back(c);
  return HttpReply{.status = 201,
                   .headers = kJson,
                   .body = Json{{"Id", c.id}, {"Warnings", Json::array()}}.dump()};
}

HttpReply FakeDockerEngine::ListContainers(const HttpRequest& r) {
  std::string all = r.QueryParam("all").value_or("");
  std::optional<std::vector<std::string>> wanted = WantedLabels(r);
  if (!wanted) return Error(400, "invalid filters");
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const Container& c : containers_) {
    // As in the engine, only running containers are listed unless the caller asks for all.
    if (all != "1" && all != "true" && c.state != "running") continue;
    if (!LabelsMatch(c.labels, *wanted)) continue;
    out.push_back({{"Id", c.id},
                   {"Names", Json::array({"/" + c.name})},
                   {"Image", c.image},
                   {"State", c.state},
                   {"Labels", c.labels}});
  }
  return HttpReply{.status = 200, .headers = kJson, .body = out.dump()};
}

// No process is run: a script with hang set leaves the container running until it is stopped or
// removed, and any other goes straight to "exited" with the scripted code, so a later wait is
// answered at once.
HttpReply FakeDockerEngine::StartContainer(const HttpRequest& r) {
  std::string id = PercentDecode(r.params.at("id"), false);
  {
    std::lock_guard lock(mu_);
    Container* c = Lookup(id);
    if (c == nullptr) return Error(404, "No such container: " + id);
    if (c->state == "running") return HttpReply{.status = 304};
    if (c->script.hang) {
      c->state = "running";
    } else {
      c->state = "exited";
      c->exit_code = c->script.exit_code;
    }
  }
  // Wakes the followers of logs and the waits, which look at the container's state again.
  cv_.notify_all();
  return HttpReply{.status = 204};
}

HttpReply FakeDockerEngine::StopContainer(const HttpRequest& r) {
  std::string id = PercentDecode(r.params.at("id"), false);
  {
    std::lock_guard lock(mu_);
    Container* c = Lookup(id);
    if (c == nullptr) return Error(404, "No such container: " + id);
    if (c->state != "running") return HttpReply{.status = 304};
    c->state = "exited";
    // 128 + 15, the usual exit code of a process ended by SIGTERM; it replaces the code from the
    // script.
    c->exit_code = 143;
  }
  cv_.notify_all();
  return HttpReply{.status = 204};
}

HttpReply FakeDockerEngine::RemoveContainer(const HttpRequest& r) {
  std::string id = PercentDecode(r.params.at("id"), false);
  std::string force = r.QueryParam("force").value_or("");
  {
    std::lock_guard lock(mu_);
    Container* c = Lookup(id);
    if (c == nullptr) return Error(404, "No such container: " + id);
    if (c->state == "running" && force != "1" && force != "true") {
      return Error(409, "You cannot remove a running container " + c->id +
                            ". Stop the container before attempting removal or force remove");
    }
    // Copied first because c points into the vector: erase_if moves elements while it runs, and
    // the id behind the pointer could change in the middle of the comparison.
    std::string gone = c->id;
    std::erase_if(containers_, [&](const Container& x) { return x.id == gone; });
  }
  // A wait or followed log on this container now finds nothing under its id and ends.
  cv_.notify_all();
  return HttpReply{.status = 204};
}

HttpReply FakeDockerEngine::InspectImage(const HttpRequest& r) {
  std::string name = PercentDecode(r.params.at("name"), false);
  // For "busybox:1.38.0/json" the five characters of "/json" are cut off, leaving the image name.
  // Other calls under images/ are not known here.
  if (!name.ends_with("/json")) return Error(404, "page not found");
  name.resize(name.size() - 5);
  std::lock_guard lock(mu_);
  if (!images_.contains(NormalizeImage(name))) return Error(404, "No such image: " + name);
  return HttpReply{
      .status = 200,
      .headers = kJson,
      .body =
          Json{{"Id", "sha256:" + std::string(64, 'b')}, {"RepoTags", Json::array({name})}}.dump()};
}

void FakeDockerEngine::MakeNetworksLate() {
  std::lock_guard lock(mu_);
  networks_late_ = true;
}

// Normally creates the network and answers. After MakeNetworksLate it sends nothing until the
// client has gone, or five minutes have passed, and only then creates it, which leaves a network
// whose id the caller never received.
void FakeDockerEngine::HandleNetworkCreate(const HttpRequest& r, HttpStream& out) {
  if (HttpReply refused; !VersionOk(r, &refused)) return Send(out, refused);
  bool late = false;
  {
    std::lock_guard lock(mu_);
    // Read into a local so that mu_ is free during the long wait below and other calls go on being
    // served.
    late = networks_late_;
  }
  if (!late) return Send(out, CreateNetwork(r));
  out.WaitClientGone(std::chrono::minutes(5));
  (void)CreateNetwork(r);  // nobody is there for the answer
}

HttpReply FakeDockerEngine::ListNetworks(const HttpRequest& r) {
  std::optional<std::vector<std::string>> wanted = WantedLabels(r);
  if (!wanted) return Error(400, "invalid filters");
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const Network& n : networks_) {
    if (!LabelsMatch(n.labels, *wanted)) continue;
    list.push_back({{"Name", n.name}, {"Id", n.id}, {"Driver", n.driver}, {"Labels", n.labels}});
  }
  return HttpReply{.status = 200, .headers = kJson, .body = list.dump()};
}

HttpReply FakeDockerEngine::CreateNetwork(const HttpRequest& r) {
  std::optional<Json> parsed = ObjectBody(r);
  if (!parsed) return Error(400, "invalid JSON body");
  const Json& body = *parsed;
  Network n;
  n.name = body.value("Name", "");
  n.driver = body.value("Driver", "bridge");
  n.labels = LabelsOf(body.value("Labels", Json::object()));
  std::lock_guard lock(mu_);
  for (const Network& other : networks_) {
    // Names are unique here, though the engine also has ids; the check and the push_back share one
    // lock, so of two equal requests one gets the 409.
    if (other.name == n.name) return Error(409, "network with name " + n.name + " already exists");
  }
  n.id = NewId();
  networks_.push_back(n);
  return HttpReply{
      .status = 201, .headers = kJson, .body = Json{{"Id", n.id}, {"Warning", ""}}.dump()};
}

HttpReply FakeDockerEngine::RemoveNetwork(const HttpRequest& r) {
  std::string id = PercentDecode(r.params.at("id"), false);
  std::lock_guard lock(mu_);
  auto it = std::find_if(networks_.begin(), networks_.end(),
                         [&](const Network& n) { return n.id == id || n.name == id; });
  if (it == networks_.end()) return Error(404, "network " + id + " not found");
  for (const Container& c : containers_) {
    std::string mode = NetworkModeOf(c.config);
    // Only a running container keeps its network in use; one that is created or exited does not
    // block the removal. The container may have named the network by name or by id.
    if (c.state == "running" && (mode == it->name || mode == it->id)) {
      return Error(403, "error while removing network: network " + it->name + " id " + it->id +
                            " has active endpoints");
    }
  }
  networks_.erase(it);
  return HttpReply{.status = 204};
}

HttpReply FakeDockerEngine::CreateVolume(const HttpRequest& r) {
  std::optional<Json> parsed = ObjectBody(r);
  if (!parsed) return Error(400, "invalid JSON body");
  const Json& body = *parsed;
  // Taken before the name is chosen, since NewId changes the shared counter.
  std::lock_guard lock(mu_);
  std::string name = body.value("Name", "");
  if (name.empty()) name = NewId();
  // Creating a volume that exists is no error: the answer is the volume as it stands, with its old
  // labels, and the labels in the request are ignored. A caller can tell from the returned labels
  // whose volume it is.
  auto [it, inserted] = volumes_.try_emplace(name);
  if (inserted) {
    it->second.name = name;
    it->second.labels = LabelsOf(body.value("Labels", Json::object()));
  }
  return VolumeReply(201, it->second);
}

HttpReply FakeDockerEngine::InspectVolume(const HttpRequest& r) {
  std::string name = PercentDecode(r.params.at("name"), false);
  std::lock_guard lock(mu_);
  auto it = volumes_.find(name);
  if (it == volumes_.end()) return Error(404, "get " + name + ": no such volume");
  return VolumeReply(200, it->second);
}

HttpReply FakeDockerEngine::ListVolumes(const HttpRequest& r) {
  std::optional<std::vector<std::string>> wanted = WantedLabels(r);
  if (!wanted) return Error(400, "invalid filters");
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const auto& [name, v] : volumes_) {
    if (!LabelsMatch(v.labels, *wanted)) continue;
    list.push_back({{"Name", name}, {"Driver", "local"}, {"Labels", v.labels}});
  }
  return HttpReply{.status = 200,
                   .headers = kJson,
                   .body = Json{{"Volumes", list}, {"Warnings", Json::array()}}.dump()};
}

HttpReply FakeDockerEngine::RemoveVolume(const HttpRequest& r) {
  std::string name = PercentDecode(r.params.at("name"), false);
  std::string force = r.QueryParam("force").value_or("");
  std::lock_guard lock(mu_);
  if (!volumes_.contains(name)) {
    // Force only turns a missing volume into a success; a volume in use is still refused below.
    if (force == "1" || force == "true") return HttpReply{.status = 204};
    return Error(404, "get " + name + ": no such volume");
  }
  // Unlike a network, a volume is in use as long as any container mounts it, whatever its state;
  // the container has to be removed first.
  for (const Container& c : containers_) {
    if (!c.config.contains("HostConfig")) continue;
    for (const Json& m : c.config["HostConfig"].value("Mounts", Json::array())) {
      if (m.value("Type", "") == "volume" && m.value("Source", "") == name) {
        return Error(409, "remove " + name + ": volume is in use - [" + c.id + "]");
      }
    }
  }
  volumes_.erase(name);
  return HttpReply{.status = 204};
}

// Goes through three stages: counts the pull and perhaps holds it, streams the scripted outcome,
// then records the image. The middle stage runs on a copy of the script without the lock, so pulls
// can overlap.
void FakeDockerEngine::HandlePull(const HttpRequest& r, HttpStream& out) {
  if (HttpReply refused; !VersionOk(r, &refused)) return Send(out, refused);
  std::string from = r.QueryParam("fromImage").value_or("");
  std::string tag = r.QueryParam("tag").value_or("");
  // The tag parameter may hold a digest, which is told by its colon: "sha256:ab" is joined with
  // "@", and "1.38.0" with ":".
  std::string image = NormalizeImage(from + (tag.find(':') != std::string::npos ? "@" : ":") + tag);

  PullScript script;
  {
    std::unique_lock lock(mu_);
    pulls_started_.push_back(image);
    // Held pulls count as in progress too, so a test can hold several and read how many the client
    // runs at once.
    max_pulls_ = std::max(max_pulls_, ++pulls_in_progress_);
    if (auto it = pull_scripts_.find(image); it != pull_scripts_.end()) script = it->second;
    if (script.hold || hold_all_pulls_) {
      pulls_waiting_.push_back(image);
      // Wakes WaitForPullsWaiting.
      cv_.notify_all();
      bool gone = false;
      while (true) {
        // Looked for before the client's absence, so a pull that was released goes on even if its
        // client has left. Taking the entry out lets it free one pull only.
        if (auto it = pulls_released_.find(image); it != pulls_released_.end()) {
          pulls_released_.erase(it);
          break;
        }
        if (out.ClientGone()) {
          gone = true;
          break;
        }
        // Gives up mu_ while it waits, so that ReleasePull and the other handlers can get in.
        WaitFor(cv_, lock, kWaitSlice,
                [&] { return pulls_released_.contains(image) || out.ClientGone(); });
      }
      // Takes out one entry, as this pull added one. With several pulls of the same image it may
      // be another's, which makes no difference because the names are equal.
      pulls_waiting_.erase(std::find(pulls_waiting_.begin(), pulls_waiting_.end(), image));
      // The script may have been changed while the pull waited.
      if (auto it = pull_scripts_.find(image); it != pull_scripts_.end()) script = it->second;
      if (gone) {
        // An abandoned pull adds no image, but must still leave the count.
        --pulls_in_progress_;
        return;
      }
    }
  }

  // There are two ways to fail: a status other than 200 refuses the pull outright, while
  // stream_error comes inside a 200 answer, so a client learns of it only by reading the stream.
  if (script.status != 200) {
    Send(out, Error(script.status, script.message));
  } else {
    out.Start(200, kJson);
    out.Write(Json{{"status", "Pulling from " + from}, {"id", tag}}.dump() + "\r\n");
    if (!script.stream_error.empty()) {
      out.Write(
          Json{{"errorDetail", {{"message", script.stream_error}}}, {"error", script.stream_error}}
              .dump() +
          "\r\n");
    } else {
      out.Write(Json{{"status", "Status: Downloaded newer image for " + image}}.dump() + "\r\n");
    }
  }
  std::lock_guard lock(mu_);
  // Only a pull that succeeded makes the image available to CreateContainer and InspectImage.
  if (script.status == 200 && script.stream_error.empty()) images_.insert(image);
  --pulls_in_progress_;
}

// Sends the scripted frames from a copy, so a slow reader does not hold up the engine, and with
// follow=1 keeps the stream open until the container exits or is removed.
void FakeDockerEngine::HandleLogs(const HttpRequest& r, HttpStream& out) {
  if (HttpReply refused; !VersionOk(r, &refused)) return Send(out, refused);
  std::string id = PercentDecode(r.params.at("id"), false);
  bool follow = r.QueryParam("follow").value_or("") == "1";
  std::vector<LogFrame> frames;
  std::string full_id;
  bool drop = false;
  bool never_closes = false;
  {
    std::lock_guard lock(mu_);
    Container* c = Lookup(id);
    if (c == nullptr) {
      return Send(out, Error(404, "No such container: " + id));
    }
    frames = c->script.frames;
    // The caller may have used a name; following by full id keeps the stream from passing to a new
    // container of the same name.
    full_id = c->id;
    drop = c->script.drop_logs;
    if (follow) {
      never_closes = c->script.follow_never_closes;
      // Cuts the given number of bytes off the end, across frames if need be. With payloads of 5
      // and 3 bytes and a cut of 4, the last frame goes and the first keeps 4 bytes. A call
      // without follow still gets everything.
      for (size_t cut = c->script.follow_drops_tail; cut > 0 && !frames.empty();) {
        std::string& last = frames.back().payload;
        const size_t n = std::min(cut, last.size());
        last.resize(last.size() - n);
        cut -= n;
        if (last.empty()) frames.pop_back();
      }
    }
  }
  out.Start(200, {{"Content-Type", "application/vnd.docker.raw-stream"}});
  for (const LogFrame& f : frames) {
    if (!out.Write(Frame(f))) return;
  }
  // Breaks the connection after the frames instead of ending the answer properly, whether or not
  // the caller follows.
  if (drop) return out.Abort();
  if (!follow) return;
  std::unique_lock lock(mu_);
  while (!out.ClientGone()) {
    // Looked up afresh on each round because WaitFor gives up the lock, and containers_ may have
    // changed meanwhile.
    Container* c = Lookup(full_id);
    // A container that has not been started yet keeps the stream open; with never_closes only the
    // client's leaving ends it.
    if (!never_closes && (c == nullptr || c->state == "exited")) return;
    WaitFor(cv_, lock, kWaitSlice, [&] {
      Container* now = Lookup(full_id);
      return (!never_closes && (now == nullptr || now->state == "exited")) || out.ClientGone();
    });
  }
}

void FakeDockerEngine::HandleWait(const HttpRequest& r, HttpStream& out) {
  if (HttpReply refused; !VersionOk(r, &refused)) return Send(out, refused);
  std::string id = PercentDecode(r.params.at("id"), false);
  std::unique_lock lock(mu_);
  Container* c = Lookup(id);
  if (c == nullptr) {
    lock.unlock();
    return Send(out, Error(404, "No such container: " + id));
  }
  std::string full_id = c->id;
  int64_t code = c->exit_code;
  // Copied now because the container may have been removed by the time the answer is written.
  std::string wait_error = c->script.wait_error;
  // Released before writing to the client, so that a blocked write cannot stop the other handlers.
  lock.unlock();
  // The engine answers at once and sends the result when the container stops.
  if (!out.Start(200, kJson)) return;
  lock.lock();
  while (true) {
    c = Lookup(full_id);
    if (c == nullptr) {
      // 128 + 9, the usual exit code after SIGKILL, used because a removed container has no exit
      // code left to read.
      code = 137;
      break;
    }
    // Anything but "running" counts as finished, so a container that was never started is answered
    // at once.
    if (c->state != "running") {
      code = c->exit_code;
      break;
    }
    if (out.ClientGone()) return;
    WaitFor(cv_, lock, kWaitSlice, [&] {
      Container* now = Lookup(full_id);
      return now == nullptr || now->state != "running" || out.ClientGone();
    });
  }
  lock.unlock();
  // Error stays null unless the script sets wait_error; the status code is sent in both cases.
  Json answer = {{"StatusCode", code}, {"Error", nullptr}};
  if (!wait_error.empty()) answer["Error"] = {{"Message", wait_error}};
  out.Write(answer.dump() + "\n");
}

}  // namespace testsupport
