/*
 * Speaks the Docker Engine's HTTP API over a transport handed in by the caller. Each operation
 * describes its request as a Call; Do adds the negotiated version prefix, sends it and turns error
 * answers into errors, and the operation then picks the fields it needs from the JSON. The first
 * request pings the engine to learn its version, which is then kept under mu_ for the client's
 * life. Logs and pulls are streamed through a sink, while other answers are collected whole before
 * they are parsed.
 */
#include "runner/docker/engine_client.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/text.h"
#include "core/utf8.h"
#include "runner/docker/reference.h"
#include "runner/json/fields.h"

namespace runner::docker {

namespace {

using Json = json::Value;
using Query = std::vector<std::pair<std::string, std::string>>;

// Longest error body kept for the error text.
constexpr size_t kMaxErrorBody = 64 << 10;
// Longest progress line of a pull that is inspected; longer ones are skipped.
constexpr size_t kMaxProgressLine = 1 << 20;

// 304 is the engine's answer to starting a running container or stopping a stopped one, which
// callers are promised is success.
bool Success(int status) { return (status >= 200 && status < 300) || status == 304; }

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encodes byte by byte, keeping unreserved characters and those in also_keep: "a b"
// becomes "a%20b", and a two-byte UTF-8 letter becomes two escapes.
std::string Escape(std::string_view s, std::string_view also_keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (Unreserved(c) || also_keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // char may be signed; without the cast a byte above 127 would give a negative index into
      // kHex.
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// One path segment (a container id or name); image names keep their slashes.
std::string Segment(std::string_view s) { return Escape(s, ""); }
// The colon and at sign stay too, so a tag or digest reaches the engine as written.
std::string ImagePath(std::string_view s) { return Escape(s, "/:@"); }

// Gives "" for no parameters, so the result can be appended to a path as it is; otherwise
// "?all=1&force=1" and the like.
std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    out += out.empty() ? "?" : "&";
    out += Escape(k, "") + "=" + Escape(v, "");
  }
  return out;
}

// "1.41" as numbers; nullopt when it is not a dotted version.
std::optional<std::vector<int>> ParseVersion(std::string_view v) {
  std::vector<int> parts;
  for (const std::string& p : core::SplitString(v, '.')) {
    int n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    // The whole piece must be a number: "1.4x" is refused although from_chars could read the 4. A
    // number too large for int is refused as well.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    parts.push_back(n);
  }
  return parts;
}

// The lower of the engine's version and ours; an engine that names none (or
// nothing readable) is taken to be of the last version before the header.
std::string Negotiate(std::string_view engine_version) {
  std::string engine(engine_version);
  if (!ParseVersion(engine)) engine = EngineClient::kFallbackApiVersion;
  // Compared as numbers, part by part: 1.9 is below 1.41 because 9 < 41, while a text comparison
  // would say the opposite. Both constants must be dotted versions, since the results are
  // dereferenced unchecked.
  if (*ParseVersion(engine) < *ParseVersion(EngineClient::kMaxApiVersion)) return engine;
  return std::string(EngineClient::kMaxApiVersion);
}

// Builds the error for an unsuccessful answer. The message is the JSON "message", else the start
// of the body as text, else the status, such as "HTTP status 502", so it is never empty.
core::Error EngineError(int status, std::string_view body) {
  std::string message;
  // A body that is no JSON is told by its text below.
  if (auto doc = json::Parse(body, json::SyntaxErrors::kQuoted); doc) {
    const json::LooseField fields[] = {json::LooseTextField("message", &message)};
    json::DecodeLooseRecord(*doc, fields);
  }
  // The cut at 4096 bytes can split a multi-byte character, so the text is made valid after it.
  if (message.empty()) message = core::ToValidUtf8(core::TrimSpace(body.substr(0, 4096)));
  if (message.empty()) message = "HTTP status " + std::to_string(status);
  auto detail = std::make_shared<EngineErrorDetail>();
  detail->status = status;
  detail->message = message;
  std::string text = "Error response from daemon: " + message;
  // Wrapping ErrNotFound is what lets IsNotFound recognise the answer; the other statuses can be
  // told apart through the detail alone.
  if (status == 404) return core::Error::Wrapped(std::move(text), ErrNotFound(), detail);
  return core::Error::WithDetail(std::move(text), detail);
}

// The engine's answers are read loosely (runner/json/fields.h): what is
// missing or of another type stays empty.
core::Result<json::Value> ParseBody(const std::string& body, std::string_view what) {
  // Only text that is not JSON fails here. Callers that need a certain shape, such as a list,
  // check it themselves.
  auto doc = json::Parse(body, json::SyntaxErrors::kQuoted);
  if (!doc) return core::Fail(core::Wrap(doc.error(), "decode " + std::string(what) + " response"));
  return doc;
}

// A request body or query value. Written by runner/json, a string that is
// not UTF-8 has its faults replaced instead of throwing out of the call.
std::string JsonText(const Json& j) { return json::Write(j, json::Escaping::kStandard); }

// A list call's "filters" for objects that carry every one of `labels`.
std::string LabelFilter(const std::vector<std::string>& labels) {
  // The labels become keys, so a repeated one is sent once. For "a=1" and "b" the text is
  // {"label":{"a=1":true,"b":true}}.
  Json wanted = Json::object();
  for (const std::string& l : labels) wanted[l] = true;
  return JsonText(Json{{"label", wanted}});
}

// Creating, inspecting and listing volumes all read the same object, so they share this.
Volume VolumeOf(const json::Value& v) {
  Volume volume;
  const json::LooseField fields[] = {
      json::LooseTextField("Name", &volume.name),
      json::LooseTextField("Driver", &volume.driver),
      json::LooseTextField("Mountpoint", &volume.mountpoint),
      json::LooseTextMapField("Labels", &volume.labels),
  };
  json::DecodeLooseRecord(v, fields);
  return volume;
}

Json LabelsJson(const Labels& labels) {
  // Starts as an object so that no labels are sent as {} and not as null.
  Json j = Json::object();
  for (const auto& [k, v] : labels) j[k] = v;
  return j;
}

// Reads the progress messages of a pull, one JSON object a line, and keeps
// the first error that the engine reports in them.
class PullProgress {
 public:
  // Pieces may end anywhere, even inside a JSON object. The part after the last newline waits in
  // line_ for the next piece, and a piece with several lines is taken apart in the loop. Nothing
  // more is read after the first error.
  void Feed(std::string_view piece) {
    while (!piece.empty() && !error_) {
      size_t nl = piece.find('\n');
      std::string_view part = piece.substr(0, nl);
      if (!skipping_) {
        // Checked before appending, so line_ never grows past the limit even when the engine sends
        // no newline.
        if (line_.size() + part.size() > kMaxProgressLine) {
          skipping_ = true;
          line_.clear();
        } else {
          line_.append(part);
        }
      }
      // The line goes on in the next piece; line_ and skipping_ carry its state over.
      if (nl == std::string_view::npos) return;
      if (!skipping_) Line(line_);
      line_.clear();
      // The newline ends an overlong line, so the next one is inspected again.
      skipping_ = false;
      piece.remove_prefix(nl + 1);
    }
  }
  // Call once after the stream's end: the last line may lack a newline, and an error in it would
  // otherwise be missed.
  void Finish() {
    if (!skipping_ && !error_) Line(line_);
    line_.clear();
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void Line(std::string_view line) {
    line = core::TrimSpace(line);
    if (line.empty()) return;
    auto doc = json::Parse(line, json::SyntaxErrors::kQuoted);
    // A line that is not JSON says nothing about failure, so it does not fail the pull.
    if (!doc) return;
    std::string detail;
    std::string error;
    const json::LooseField detail_fields[] = {json::LooseTextField("message", &detail)};
    const json::LooseField fields[] = {
        {"errorDetail", [&](const json::Value& v) { json::DecodeLooseRecord(v, detail_fields); }},
        json::LooseTextField("error", &error),
    };
    json::DecodeLooseRecord(*doc, fields);
    // The detailed message is preferred when both are present; a message with neither is ordinary
    // progress and leaves error_ unset.
    if (!detail.empty()) {
      error_ = std::move(detail);
    } else if (!error.empty()) {
      error_ = std::move(error);
    }
  }

  // The line read so far, without its newline.
  std::string line_;
  // True from the moment a line outgrows the limit until its newline arrives.
  bool skipping_ = false;
  // Set at most once; Feed and Finish parse nothing more after that.
  std::optional<std::string> error_;
};

}  // namespace

// One request as an operation describes it, before Do adds the base URL, version and content type.
// The sink behind stream is only borrowed and must outlive the call to Do.
struct EngineClient::Call {
  std::string method;
  std::string path;  // below the version prefix
  Query query{};
  std::string body{};  // JSON when not empty
  httpclient::Headers headers{};
  // Streams a successful answer's body instead of keeping it.
  const StreamSink* stream = nullptr;
};

// Only checks and splits the host text; no request is sent, so an engine that is not there shows
// up at the first call.
core::Result<std::shared_ptr<EngineClient>> EngineClient::Create(
    const std::string& host, std::shared_ptr<httpclient::Transport> transport) {
  if (!transport) return core::Fail("docker host " + core::Quote(host) + ": no transport");
  size_t sep = host.find("://");
  if (sep == std::string::npos) {
    return core::Fail("unable to parse docker host " + core::Quote(host));
  }
  std::string scheme = host.substr(0, sep);
  std::string rest = host.substr(sep + 3);
  while (rest.size() > 1 && rest.back() == '/' && scheme != "unix") rest.pop_back();
  if (rest.empty() || rest == "/") {
    return core::Fail("unable to parse docker host " + core::Quote(host));
  }
  std::shared_ptr<EngineClient> client;
  if (scheme == "unix") {
    // A request URL needs a host even over a socket; the socket's path travels separately in each
    // request.
    client.reset(new EngineClient("http://localhost", rest, std::move(transport)));
  } else if (scheme == "tcp" || scheme == "http") {
    client.reset(new EngineClient("http://" + rest, "", std::move(transport)));
  } else if (scheme == "https") {
    client.reset(new EngineClient("https://" + rest, "", std::move(transport)));
  } else {
    return core::Fail("unsupported docker host protocol " + core::Quote(scheme));
  }
  return client;
}

EngineClient::EngineClient(std::string base_url, std::string unix_socket,
                           std::shared_ptr<httpclient::Transport> transport)
    : base_url_(std::move(base_url)),
      unix_socket_(std::move(unix_socket)),
      transport_(std::move(transport)) {}

// Empty until a ping has succeeded; asking here sends nothing.
std::string EngineClient::ApiVersion() const {
  core::MutexLock lock(mu_);
  return version_.value_or("");
}

core::Status EngineClient::Close() {
  // New calls fail at their own check of this flag; a request already under way is not interrupted
  // by it.
  closed_ = true;
  return core::Ok();
}

// Sends its request itself instead of through Do: Do needs the version, and the version comes from
// this call. For the same reason the path has no version prefix.
core::Result<PingResult> EngineClient::Ping(const core::Context& ctx) {
  if (closed_) return core::Fail("docker client is closed");
  httpclient::Request req;
  req.method = "GET";
  req.url = base_url_ + "/_ping";
  req.unix_socket = unix_socket_;
  auto resp = transport_->RoundTrip(ctx, req);
  if (!resp) return core::Fail(resp.error());
  if (!Success(resp->status)) return core::Fail(EngineError(resp->status, resp->body));
  PingResult ping;
  ping.api_version = resp->Header("Api-Version").value_or("");
  ping.os_type = resp->Header("Ostype").value_or("");
  ping.experimental = resp->Header("Docker-Experimental").value_or("") == "true";
  core::MutexLock lock(mu_);
  // The first negotiated version stays. Of two pings running at once the earlier to finish
  // decides, and later pings do not change the path of other calls.
  if (!version_) version_ = Negotiate(ping.api_version);
  return ping;
}

// Returns the stored version, pinging for it when there is none yet. Several first callers may
// each ping, but they all end up with the one version that was stored.
core::Result<std::string> EngineClient::Version(const core::Context& ctx) {
  {
    core::MutexLock lock(mu_);
    if (version_) return *version_;
  }
  // Not under the lock: a ping that hangs must not hold up callers whose
  // contexts end.
  if (auto ping = Ping(ctx); !ping) return core::Fail(ping.error());
  core::MutexLock lock(mu_);
  // A successful Ping leaves version_ set, whether by itself or by another caller, so the
  // dereference holds.
  return *version_;
}

// The common path of all versioned requests. A response returned from here has a successful
// status; transport failures, error answers and errors of the sink all come back as errors.
core::Result<httpclient::Response> EngineClient::Do(const core::Context& ctx, const Call& call) {
  if (closed_) return core::Fail("docker client is closed");
  // May send a ping first, under the same context, so the first operation can fail with the ping's
  // error.
  auto version = Version(ctx);
  if (!version) return core::Fail(version.error());

  httpclient::Request req;
  req.method = call.method;
  req.url = base_url_ + "/v" + *version + call.path + EncodeQuery(call.query);
  req.unix_socket = unix_socket_;
  req.headers = call.headers;
  if (!call.body.empty()) {
    req.body = call.body;
    httpclient::SetHeader(req.headers, "Content-Type", "application/json");
  }
  std::string error_body;
  std::optional<core::Error> sink_error;
  if (call.stream != nullptr) {
    req.on_body = [&](const httpclient::Response& head, std::string_view piece) -> core::Status {
      // The status decides where a piece goes: without this test the text of an error answer would
      // reach the sink as if it were log output or pull progress.
      if (Success(head.status)) {
        auto s = (*call.stream)(piece);
        // Remembered as well as returned, so that the caller gets the sink's own error whatever
        // the transport makes of it.
        if (!s) sink_error = s.error();
        return s;
      }
      // Beyond the limit pieces are dropped but still accepted, so a long error answer ends
      // normally and its status can be reported.
      if (error_body.size() < kMaxErrorBody) {
        error_body.append(piece.substr(0, kMaxErrorBody - error_body.size()));
      }
      return core::Ok();
    };
  }
  auto resp = transport_->RoundTrip(ctx, req);
  // Comes before the transport's result, which may report the same stop in other words.
  if (sink_error) return core::Fail(*sink_error);
  if (!resp) return core::Fail(resp.error());
  if (!Success(resp->status)) {
    // With a sink the error text was gathered in error_body; without one it is in the response.
    return core::Fail(EngineError(resp->status, call.stream ? error_body : resp->body));
  }
  return resp;
}

// Shared by container and network creation, whose answers differ only in their warnings: a list in
// one, a single text in the other. The caller's field writes straight into the caller's own
// variable, which must therefore outlive this call.
core::Result<std::string> EngineClient::DoCreate(const core::Context& ctx, const Call& call,
                                                 std::string_view what,
                                                 const json::LooseField& warnings) {
  auto resp = Do(ctx, call);
  if (!resp) return core::Fail(resp.error());
  auto j = ParseBody(resp->body, what);
  if (!j) return core::Fail(j.error());
  std::string id;
  const json::LooseField fields[] = {json::LooseTextField("Id", &id), warnings};
  json::DecodeLooseRecord(*j, fields);
  return id;
}

core::Result<ContainerCreateResponse> EngineClient::ContainerCreate(const core::Context& ctx,
                                                                    const ContainerConfig& config,
                                                                    const HostConfig& host_config,
                                                                    const std::string& name) {
  Json body = Json::object();
  body["Image"] = config.image;
  // Empty settings are left out, so the image's or the engine's own values apply.
  if (!config.env.empty()) body["Env"] = config.env;
  if (!config.working_dir.empty()) body["WorkingDir"] = config.working_dir;
  if (!config.labels.empty()) body["Labels"] = LabelsJson(config.labels);
  // Presence is tested here and for Cmd, not emptiness: an empty list that was set is sent as [].
  if (config.entrypoint) body["Entrypoint"] = *config.entrypoint;
  if (config.cmd) body["Cmd"] = *config.cmd;
  if (!config.user.empty()) body["User"] = config.user;

  Json hc = Json::object();
  if (!host_config.mounts.empty()) {
    Json mounts = Json::array();
    for (const Mount& m : host_config.mounts) {
      Json mj = {{"Type", m.type}, {"Source", m.source}, {"Target", m.target}};
      if (m.read_only) mj["ReadOnly"] = true;
      mounts.push_back(std::move(mj));
    }
    hc["Mounts"] = std::move(mounts);
  }
  if (!host_config.network_mode.empty()) hc["NetworkMode"] = host_config.network_mode;
  if (!host_config.cap_drop.empty()) hc["CapDrop"] = host_config.cap_drop;
  if (!host_config.security_opt.empty()) hc["SecurityOpt"] = host_config.security_opt;
  // Presence again, so that a limit of 0 is sent too.
  if (host_config.pids_limit) hc["PidsLimit"] = *host_config.pids_limit;
  // Always sent, so false is stated and not left to a default.
  hc["Privileged"] = host_config.privileged;
  if (!host_config.group_add.empty()) hc["GroupAdd"] = host_config.group_add;
  if (!host_config.extra_hosts.empty()) hc["ExtraHosts"] = host_config.extra_hosts;
  body["HostConfig"] = std::move(hc);

  Call call{.method = "POST", .path = "/containers/create", .body = JsonText(body)};
  // Without a name the engine makes one up.
  if (!name.empty()) call.query = {{"name", name}};
  ContainerCreateResponse out;
  auto id =
      DoCreate(ctx, call, "container create", json::LooseTextListField("Warnings", &out.warnings));
  if (!id) return core::Fail(id.error());
  out.id = std::move(*id);
  return out;
}

core::Result<std::vector<ContainerSummary>> EngineClient::ContainerList(
    const core::Context& ctx, const ContainerListOptions& options) {
  Call call{.method = "GET", .path = "/containers/json"};
  // Without this parameter the engine lists running containers only.
  if (options.all) call.query.emplace_back("all", "1");
  if (!options.labels.empty()) call.query.emplace_back("filters", LabelFilter(options.labels));
  auto resp = Do(ctx, call);
  if (!resp) return core::Fail(resp.error());
  auto j = ParseBody(resp->body, "container list");
  if (!j) return core::Fail(j.error());
  // An error and not an empty result, which a caller would take to mean that there are no such
  // containers.
  if (!j->is_array()) return core::Fail("decode container list response: not a list");
  std::vector<ContainerSummary> out;
  for (const json::Value& c : *j) {
    // One malformed element is passed over without losing the others.
    if (!c.is_object()) continue;
    ContainerSummary s;
    const json::LooseField fields[] = {
        json::LooseTextField("Id", &s.id),
        json::LooseTextListField("Names", &s.names),
        json::LooseTextField("Image", &s.image),
        json::LooseTextField("State", &s.state),
        json::LooseTextMapField("Labels", &s.labels),
    };
    json::DecodeLooseRecord(c, fields);
    out.push_back(std::move(s));
  }
  return out;
}

core::Status EngineClient::ContainerLogs(const core::Context& ctx, const std::string& id,
                                         const ContainerLogsOptions& options,
                                         const StreamSink& sink) {
  Call call{.method = "GET", .path = "/containers/" + Segment(id) + "/logs"};
  if (options.show_stdout) call.query.emplace_back("stdout", "1");
  if (options.show_stderr) call.query.emplace_back("stderr", "1");
  if (options.follow) call.query.emplace_back("follow", "1");
  // Output goes to the sink as it arrives and is not collected, so following a container for long
  // does not fill memory.
  call.stream = &sink;
  auto resp = Do(ctx, call);
  if (!resp) return core::Fail(resp.error());
  return core::Ok();
}

core::Status EngineClient::ContainerRemove(const core::Context& ctx, const std::string& id,
                                           const ContainerRemoveOptions& options) {
  Call call{.method = "DELETE", .path = "/containers/" + Segment(id)};
  // Flags are sent only when set; a missing one is off for the engine.
  if (options.remove_volumes) call.query.emplace_back("v", "1");
  if (options.remove_links) call.query.emplace_back("link", "1");
  if (options.force) call.query.emplace_back("force", "1");
  auto resp = Do(ctx, call);
  if (!resp) return core::Fail(resp.error());
  return core::Ok();
}

core::Status EngineClient::ContainerStart(const core::Context& ctx, const std::string& id) {
  // The answer for a running container is 304, which Do passes as success.
  auto resp = Do(ctx, Call{.method = "POST", .path = "/containers/" + Segment(id) + "/start"});
  if (!resp) return core::Fail(resp.error());
  return core::Ok();
}

core::Status EngineClient::ContainerStop(const core::Context& ctx, const std::string& id,
                                         const ContainerStopOptions& options) {
  Call call{.method = "POST", .path = "/containers/" + Segment(id) + "/stop"};
  // A timeout of 0 is sent as "t=0", which differs from leaving the parameter out.
  if (options.timeout_seconds)
    call.query.emplace_back("t", std::to_string(*options.timeout_seconds));
  if (!options.signal.empty()) call.query.emplace_back("signal", options.signal);
  auto resp = Do(ctx, call);
  if (!resp) return core::Fail(resp.error());
  return core::Ok();
}

// The engine holds back the result until the condition is met, so this can block for as long as
// the container runs; ctx is the way to give up earlier.
core::Result<WaitResponse> EngineClient::ContainerWait(const core::Context& ctx,
                                                       const std::string& id,
                                                       std::string_view condition) {
  Call call{.method = "POST", .path = "/containers/" + Segment(id) + "/wait"};
  // Without a condition the engine waits for "not-running".
  if (!condition.empty()) call.query.emplace_back("condition", std::string(condition));
  auto resp = Do(ctx, call);
  if (!resp) return core::Fail(resp.error());
  auto j = ParseBody(resp->body, "container wait");
  if (!j) return core::Fail(j.error());
  WaitResponse out;
  // Read into a local first, so that error_message is set only when there is text.
  std::string message;
  const json::LooseField error_fields[] = {json::LooseTextField("Message", &message)};
  const json::LooseField fields[] = {
      json::LooseIntegerField("StatusCode", &out.status_code),
      {"Error", [&](const json::Value& v) { json::DecodeLooseRecord(v, error_fields); }},
  };
  json::DecodeLooseRecord(*j, fields);
  // Some engines send an Error object with an empty message on success.
  if (!message.empty()) out.error_message = std::move(message);
  return out;
}

core::Result<ImageInspect> EngineClient::ImageInspectWithRaw(const core::Context& ctx,
                                                             const std::string& image) {
  // An empty name would give "/images//json", which is a different path and no question about an
  // image.
  if (image.empty()) return core::Fail("image inspect: empty image reference");
  auto resp = Do(ctx, Call{.method = "GET", .path = "/images/" + ImagePath(image) + "/json"});
  if (!resp) return core::Fail(resp.error());
  auto j = ParseBody(resp->body, "image inspect");
  if (!j) return core::Fail(j.error());
  ImageInspect out;
  const json::LooseField fields[] = {json::LooseTextField("Id", &out.id)};
  json::DecodeLooseRecord(*j, fields);
  // Moved out last, once parsing is done, to keep the engine's full answer without a copy.
  out.raw = std::move(resp->body);
  return out;
}

core::Status EngineClient::ImagePull(const core::Context& ctx, const std::string& image,
                                     const ImagePullOptions& options) {
  // Parsed first, so a malformed reference fails before any request is sent.
  auto ref = ParseNormalizedNamed(image);
  if (!ref) return core::Fail(ref.error());
  // Name and tag go separately. The tag must not be empty, because the engine would then pull
  // every tag of the image.
  Call call{.method = "POST",
            .path = "/images/create",
            .query = {{"fromImage", ref->FamiliarName()}, {"tag", ref->TagOrDigest()}}};
  if (!options.registry_auth.empty()) {
    call.headers.emplace_back("X-Registry-Auth", options.registry_auth);
  }
  // A failed pull still answers 200: the engine reports the failure inside
  // the progress, and the pull must not count as done then.
  PullProgress progress;
  StreamSink sink = [&](std::string_view piece) -> core::Status {
    progress.Feed(piece);
    // Returning the error ends the stream at once, and Do hands the same error back as the result
    // of the call.
    if (progress.error()) return core::Fail(*progress.error());
    return core::Ok();
  };
  call.stream = &sink;
  auto resp = Do(ctx, call);
  if (!resp) return core::Fail(resp.error());
  // Must come before the last check, since it may find an error in a final line without a newline.
  progress.Finish();
  if (progress.error()) return core::Fail(*progress.error());
  return core::Ok();
}

core::Result<NetworkCreateResponse> EngineClient::NetworkCreate(
    const core::Context& ctx, const std::string& name, const NetworkCreateOptions& options) {
  // Labels are sent even when there are none, as {}; the driver only when named, so that the
  // engine's default applies otherwise.
  Json body = {{"Name", name}, {"Labels", LabelsJson(options.labels)}};
  if (!options.driver.empty()) body["Driver"] = options.driver;
  NetworkCreateResponse out;
  auto id =
      DoCreate(ctx, Call{.method = "POST", .path = "/networks/create", .body = JsonText(body)},
               "network create", json::LooseTextField("Warning", &out.warning));
  if (!id) return core::Fail(id.error());
  out.id = std::move(*id);
  return out;
}

core::Result<std::vector<NetworkSummary>> EngineClient::NetworkList(
    const core::Context& ctx, const std::vector<std::string>& labels) {
  Call call{.method = "GET", .path = "/networks"};
  // No filter at all for no labels, which lists every network.
  if (!labels.empty()) call.query.emplace_back("filters", LabelFilter(labels));
  auto resp = Do(ctx, call);
  if (!resp) return core::Fail(resp.error());
  auto j = ParseBody(resp->body, "network list");
  if (!j) return core::Fail(j.error());
  // As with containers, an answer of another shape must not pass for an empty list.
  if (!j->is_array()) return core::Fail("decode network list response: not a list");
  std::vector<NetworkSummary> out;
  for (const json::Value& n : *j) {
    if (!n.is_object()) continue;
    NetworkSummary s;
    const json::LooseField fields[] = {
        json::LooseTextField("Id", &s.id),
        json::LooseTextField("Name", &s.name),
        json::LooseTextMapField("Labels", &s.labels),
    };
    json::DecodeLooseRecord(n, fields);
    out.push_back(std::move(s));
  }
  return out;
}

core::Status EngineClient::NetworkRemove(const core::Context& ctx, const std::string& id) {
  // Escaped as one segment, so a slash in the id cannot lead to another path.
  auto resp = Do(ctx, Call{.method = "DELETE", .path = "/networks/" + Segment(id)});
  if (!resp) return core::Fail(resp.error());
  return core::Ok();
}

core::Result<Volume> EngineClient::VolumeCreate(const core::Context& ctx,
                                                const VolumeCreateOptions& options) {
  Json body = {{"Name", options.name}, {"Labels", LabelsJson(options.labels)}};
  if (!options.driver.empty()) body["Driver"] = options.driver;
  auto resp = Do(ctx, Call{.method = "POST", .path = "/volumes/create", .body = JsonText(body)});
  if (!resp) return core::Fail(resp.error());
  auto j = ParseBody(resp->body, "volume create");
  if (!j) return core::Fail(j.error());
  // The answer is the volume itself and has no "Id", so DoCreate does not fit here.
  return VolumeOf(*j);
}

core::Result<Volume> EngineClient::VolumeInspect(const core::Context& ctx,
                                                 const std::string& name) {
  // A missing volume is answered with 404, which Do has already turned into a not-found error.
  auto resp = Do(ctx, Call{.method = "GET", .path = "/volumes/" + Segment(name)});
  if (!resp) return core::Fail(resp.error());
  auto j = ParseBody(resp->body, "volume inspect");
  if (!j) return core::Fail(j.error());
  return VolumeOf(*j);
}

core::Result<std::vector<Volume>> EngineClient::VolumeList(const core::Context& ctx,
                                                           const std::vector<std::string>& labels) {
  Call call{.method = "GET", .path = "/volumes"};
  if (!labels.empty()) call.query.emplace_back("filters", LabelFilter(labels));
  auto resp = Do(ctx, call);
  if (!resp) return core::Fail(resp.error());
  auto j = ParseBody(resp->body, "volume list");
  if (!j) return core::Fail(j.error());
  std::vector<Volume> out;
  // Tells a null list from a missing one: {"Volumes":null} means no volumes, while {} is not a
  // volume list and fails below.
  bool listed = false;
  const json::LooseField fields[] = {{"Volumes", [&](const json::Value& list) {
                                        listed = true;
                                        if (!list.is_array()) return;  // null: none
                                        for (const json::Value& v : list) {
                                          if (v.is_object()) out.push_back(VolumeOf(v));
                                        }
                                      }}};
  // Runs the callback above, which fills out and listed, so both may be read only after this.
  json::DecodeLooseRecord(*j, fields);
  if (!listed) return core::Fail("decode volume list response: no list");
  return out;
}

core::Status EngineClient::VolumeRemove(const core::Context& ctx, const std::string& name,
                                        bool force) {
  Call call{.method = "DELETE", .path = "/volumes/" + Segment(name)};
  // Sent only when asked for; without it the engine applies its ordinary removal rules.
  if (force) call.query.emplace_back("force", "1");
  auto resp = Do(ctx, call);
  if (!resp) return core::Fail(resp.error());
  return core::Ok();
}

}  // namespace runner::docker
