// The floor of a native job: what any runner of this design must do for a
// job handed out by the job service, and nothing more, each in the best
// order. It is started as the runner is (`<floor> run` in a working
// directory holding config.yaml and the key files), polls the same service
// and makes the same calls with the same bytes, so that a benchmark can
// hand the same jobs to the runner and to the floor in turns.
//
// Per poll: the token is signed ahead, while the previous poll is held, by
// the thread that will send it; the reply is read on the thread that polled,
// which keeps the job, and the other thread is woken to poll at once.
// Per job: the job's directory and its "tollmarsh" directory; the job's
// cgroup below the floor's own (found once at start, its directory held
// open); the job's record written in place into a two-slot file made once,
// flushed while the first StartStep is in flight; each step started with
// clone3 into the cgroup, its two pipes read to their end (into the step log
// when it prints), waited for and reported; the output file, CompleteJob and
// the clean-up. The log lines the runner promises are formatted when they
// happen and written, one write per sink, where they hold nothing up.
//
// The step log: lines cut as they come (64 KiB at most of an unfinished
// line), each a JSON entry as the runner writes it, appended to a spill
// file and read back in chunks of at most 1 MiB ending at a line end; per
// chunk, on an upload thread so that the pipes are read on meanwhile, a URL
// request, the chunk gzip-compressed (libdeflate, level 6) while that
// request is in flight, and the PUT; the confirmation on a thread of its
// own. Both threads are made once, at start.
//
// FLOOR_MARKS=<file> appends, per job, the monotonic times of its stages
// (for the profile of where a hand-out's time goes).
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <linux/sched.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::string line = "floor: " + why + "\n";
  (void)!write(2, line.data(), line.size());
  _exit(1);
}

int64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string ReadWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path + ": " + strerror(errno));
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// ---- Text forms -----------------------------------------------------------

std::string Base64(std::string_view in, bool url) {
  static const char* std_abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* url_abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* abc = url ? url_abc : std_abc;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    if (!url) out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    if (!url) out += '=';
  }
  return out;
}

// A JSON string's body in the HTML-safe escaping the runner writes: quote,
// backslash and control characters escaped, < > & and U+2028/U+2029 as \u
// escapes, a byte that is not part of valid UTF-8 as U+FFFD.
struct PlainTable {
  bool plain[256] = {};
  PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain['"'] = plain['\\'] = plain['<'] = plain['>'] = plain['&'] = false;
  }
};
const PlainTable kPlain;

void AppendJsonEscaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // The plain run first.
    size_t j = i;
    while (j < n && kPlain.plain[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length and whether it is valid.
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))) {
      ok = false;
    }
    if (!ok) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  AppendJsonEscaped(out, s);
  out += '"';
  return out;
}

// ---- A minimal JSON reader --------------------------------------------------
// Values of a parsed text: an object's members and an array's items are
// indexes of values; strings point into the text (escapes undone only for
// the few that are read).

struct JValue {
  enum Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool escaped = false;
  std::string_view text;  // a string's body, a number's digits
  std::vector<std::pair<std::string_view, int>> members;
  std::vector<int> items;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}
  bool Parse() {
    values_.reserve(64);
    int root = Value();
    SkipWs();
    return root == 0 && !failed_ && pos_ == s_.size();
  }
  const JValue& At(int i) const { return values_[static_cast<size_t>(i)]; }
  // The member `key` of object `obj`, or -1.
  int Member(int obj, std::string_view key) const {
    if (obj < 0 || At(obj).kind != JValue::kObject) return -1;
    for (const auto& [k, v] : At(obj).members) {
      if (k == key) return v;
    }
    return -1;
  }
  std::string Text(int v) const {
    if (v < 0 || At(v).kind != JValue::kString) return "";
    const JValue& j = At(v);
    if (!j.escaped) return std::string(j.text);
    return Unescape(j.text);
  }

 private:
  static std::string Unescape(std::string_view t) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] != '\\' || i + 1 >= t.size()) {
        out += t[i];
        continue;
      }
      const char e = t[++i];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (i + 4 >= t.size()) return out;
          uint32_t cp =
              static_cast<uint32_t>(strtoul(std::string(t.substr(i + 1, 4)).c_str(), nullptr, 16));
          i += 4;
          if (cp >= 0xd800 && cp < 0xdc00 && i + 6 < t.size() && t[i + 1] == '\\' &&
              t[i + 2] == 'u') {
            uint32_t lo = static_cast<uint32_t>(
                strtoul(std::string(t.substr(i + 3, 4)).c_str(), nullptr, 16));
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            i += 6;
          }
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
          } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
          } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
          }
          break;
        }
        default:
          out += e;
      }
    }
    return out;
  }
  void SkipWs() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
      ++pos_;
  }
  int Fail() {
    failed_ = true;
    return -1;
  }
  bool StringBody(std::string_view& out, bool& escaped) {
    // At the opening quote.
    size_t start = ++pos_;
    escaped = false;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] == '\\') {
        escaped = true;
        ++pos_;
      }
      ++pos_;
    }
    if (pos_ >= s_.size()) return false;
    out = s_.substr(start, pos_ - start);
    ++pos_;
    return true;
  }
  int Value() {
    if (failed_ || ++depth_ > 64) return Fail();
    SkipWs();
    if (pos_ >= s_.size()) return Fail();
    const int me = static_cast<int>(values_.size());
    values_.emplace_back();
    const char c = s_[pos_];
    if (c == '{') {
      values_[me].kind = JValue::kObject;
      ++pos_;
      SkipWs();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
      } else {
        for (;;) {
          SkipWs();
          if (pos_ >= s_.size() || s_[pos_] != '"') return Fail();
          std::string_view key;
          bool esc;
          if (!StringBody(key, esc)) return Fail();
          SkipWs();
          if (pos_ >= s_.size() || s_[pos_] != ':') return Fail();
          ++pos_;
          int v = Value();
          if (v < 0) return Fail();
          values_[me].members.emplace_back(key, v);
          SkipWs();
          if (pos_ < s_.size() && s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            break;
          }
          return Fail();
        }
      }
    } else if (c == '[') {
      values_[me].kind = JValue::kArray;
      ++pos_;
      SkipWs();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
      } else {
        for (;;) {
          int v = Value();
          if (v < 0) return Fail();
          values_[me].items.push_back(v);
          SkipWs();
          if (pos_ < s_.size() && s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            break;
          }
          return Fail();
        }
      }
    } else if (c == '"') {
      values_[me].kind = JValue::kString;
      std::string_view body;
      bool esc;
      if (!StringBody(body, esc)) return Fail();
      values_[me].text = body;
      values_[me].escaped = esc;
    } else if (s_.substr(pos_, 4) == "true" || s_.substr(pos_, 4) == "null") {
      values_[me].kind = c == 't' ? JValue::kBool : JValue::kNull;
      pos_ += 4;
    } else if (s_.substr(pos_, 5) == "false") {
      values_[me].kind = JValue::kBool;
      pos_ += 5;
    } else {
      size_t start = pos_;
      while (pos_ < s_.size() &&
             (isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-' || s_[pos_] == '+' ||
              s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
        ++pos_;
      }
      if (start == pos_) return Fail();
      values_[me].kind = JValue::kNumber;
      values_[me].text = s_.substr(start, pos_ - start);
    }
    --depth_;
    return me;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  std::vector<JValue> values_;
};

// ---- The floor's own setting ------------------------------------------------

struct Config {
  std::string server, runner_id, organization_id, working_directory;
};

Config ReadConfig(const std::string& path) {
  Config c;
  const std::string text = ReadWhole(path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos || line.starts_with(" ")) continue;
    const std::string key(line.substr(0, colon));
    const std::string value(line.substr(colon + 2));
    if (key == "server") c.server = value;
    if (key == "runner_id") c.runner_id = value;
    if (key == "organization_id") c.organization_id = value;
    if (key == "working_directory") c.working_directory = value;
  }
  while (!c.server.empty() && c.server.back() == '/') c.server.pop_back();
  if (c.server.empty() || c.runner_id.empty() || c.working_directory.empty())
    Die("incomplete config.yaml");
  return c;
}

Config g_config;
EVP_PKEY* g_key = nullptr;
int g_log_file = -1;
int g_devnull = -1;
int g_cgroup_parent = -1;
std::string g_cgroup_parent_path;
FILE* g_marks = nullptr;

// ---- The runner's log lines ---------------------------------------------------

bool IsBare(unsigned char c) {
  return isalnum(c) || c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' ||
         c == '+';
}

// A value as the runner's log writes it: bare, or quoted with escapes.
void AppendLogValue(std::string& out, std::string_view v) {
  if (std::all_of(v.begin(), v.end(),
                  [](char c) { return IsBare(static_cast<unsigned char>(c)); })) {
    out += v;
    return;
  }
  out += '"';
  for (char ch : v) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
}

// The local time of now in RFC 3339 to the second.
std::string LogTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  long off = t.tm_gmtoff;
  if (off == 0) {
    buf[n++] = 'Z';
  } else {
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n += static_cast<size_t>(
        snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60));
  }
  return std::string(buf, n);
}

// An info line, stamped and formatted now, written by FlushLines.
std::vector<std::string> g_pending_lines;

void Info(std::string_view message, std::string_view url = "") {
  std::string line = "time=";
  AppendLogValue(line, LogTime());
  line += " level=info msg=";
  AppendLogValue(line, message);
  if (!url.empty()) {
    line += " url=";
    AppendLogValue(line, url);
  }
  line += '\n';
  g_pending_lines.push_back(std::move(line));
}

void FlushLines() {
  for (const std::string& line : g_pending_lines) {
    WriteAll(2, line);
    if (g_log_file >= 0) WriteAll(g_log_file, line);
  }
  g_pending_lines.clear();
}

// ---- HTTP -------------------------------------------------------------------

size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct Http {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  std::string reply;
  long status = 0;

  Http() {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 65000L);
  }
  // The headers every call to the service carries.
  void SetBearer(std::string_view token) {
    curl_slist_free_all(headers);
    headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("Authorization: Bearer " + std::string(token)).c_str());
    headers = curl_slist_append(headers, "User-Agent: " FLOOR_USER_AGENT);
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
  }
  void Prepare(const char* method, const std::string& url, const std::string& body) {
    reply.clear();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                     std::strcmp(method, "POST") == 0 ? nullptr : method);
  }
  bool Finish(CURLcode rc) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return rc == CURLE_OK;
  }
  // A whole call on this thread.
  bool Call(const char* method, const std::string& url, const std::string& body) {
    Prepare(method, url, body);
    return Finish(curl_easy_perform(easy));
  }
  // A call whose request goes out first; `meanwhile` runs while its reply is
  // on its way, then the reply is read.
  template <typename F>
  bool CallOverlapped(const char* method, const std::string& url, const std::string& body,
                      F&& meanwhile) {
    Prepare(method, url, body);
    curl_multi_add_handle(multi, easy);
    int running = 1;
    bool done_meanwhile = false;
    while (running) {
      curl_multi_perform(multi, &running);
      if (!done_meanwhile) {
        long sent = 0;
        curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
        if (sent > 0 || !running) {
          meanwhile();
          done_meanwhile = true;
          continue;
        }
      }
      if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (!done_meanwhile) meanwhile();
    CURLcode rc = CURLE_OK;
    int left;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) rc = m->data.result;
    }
    curl_multi_remove_handle(multi, easy);
    return Finish(rc);
  }
};

// ---- Runner tokens --------------------------------------------------------------

std::string SignedToken() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const long long iat = ts.tv_sec;
  const std::string header = Base64(R"({"alg":"RS256","typ":"JWT"})", true);
  std::string claims = "{\"runner_id\":" + JsonString(g_config.runner_id);
  if (!g_config.organization_id.empty())
    claims += ",\"organization_id\":" + JsonString(g_config.organization_id);
  claims += ",\"iss\":" + JsonString("varn://" + g_config.runner_id) + ",\"aud\":[" +
            JsonString(g_config.server) + "],\"exp\":" + std::to_string(iat + 60) +
            ",\"nbf\":" + std::to_string(iat) + ",\"iat\":" + std::to_string(iat) + "}";
  const std::string input = header + "." + Base64(claims, true);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, g_key) != 1 ||
      EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    Die("sign");
  }
  sig.resize(len);
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    Die("sign");
  }
  sig.resize(len);
  EVP_MD_CTX_free(md);
  return input + "." + Base64(sig, true);
}

// ---- The job's record -----------------------------------------------------------
// Two slots of 8 KiB, each a header (magic, sequence, length, checksum) and
// the content; a write goes over the older slot.

constexpr size_t kSlot = 8192;
int g_record = -1;
uint64_t g_record_seq = 0;

void WriteRecord(std::string_view content) {
  char slot[kSlot] = {};
  ++g_record_seq;
  uint64_t h = 1469598103934665603ULL ^ g_record_seq;
  for (char c : content) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  const uint32_t len = static_cast<uint32_t>(content.size());
  const uint32_t sum = static_cast<uint32_t>(h ^ (h >> 32));
  std::memcpy(slot, "FLOORREC", 8);
  std::memcpy(slot + 8, &g_record_seq, 8);
  std::memcpy(slot + 16, &len, 4);
  std::memcpy(slot + 20, &sum, 4);
  std::memcpy(slot + 24, content.data(), content.size());
  (void)!pwrite(g_record, slot, 24 + content.size(),
                static_cast<off_t>((g_record_seq % 2) * kSlot));
}

// ---- The step log -----------------------------------------------------------------

constexpr size_t kMaxPartialLine = 64 << 10;
constexpr size_t kChunk = 1 << 20;

// "2024-05-01T12:00:00.120Z" for now.
std::string LogDate() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  snprintf(buf + n, sizeof buf - n, ".%03ldZ", ts.tv_nsec / 1000000);
  return buf;
}

// The longest front of `s` of at most `n` bytes that does not end inside a
// UTF-8 character.
size_t Utf8Cut(std::string_view s, size_t n) {
  size_t k = n - 1;
  while (k > 0 && n - k < 4 && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
  const unsigned char lead = static_cast<unsigned char>(s[k]);
  const size_t len = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  return k + len <= n ? n : k;
}

// What the confirmation thread is given: a chunk's sequence to confirm.
struct Confirmer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int64_t, bool>> queue;  // (sequence, final)
  size_t done = 0, asked = 0;
  bool stop = false;
  std::string url;  // the logs:complete URL of the running step
  std::string body_prefix;
  Http http;
  std::thread thread;

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      auto [seq, final] = queue.front();
      queue.pop_front();
      const std::string u = url;
      std::string body = body_prefix;
      body += ",\"sequence\":\"" + std::to_string(seq) + "\"";
      body += final ? ",\"final\":true}" : "}";
      lock.unlock();
      http.Call("POST", u, body);
      lock.lock();
      ++done;
      cv.notify_all();
    }
  }
  void Ask(int64_t seq, bool final) {
    std::lock_guard lock(mu);
    queue.emplace_back(seq, final);
    ++asked;
    cv.notify_all();
  }
  void WaitAll() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done == asked; });
  }
};

Confirmer* g_confirmer = nullptr;

// The chunks of the running step's log go up on a thread of their own, so
// that the pipes are read on while a chunk is compressed and sent; it is
// made once, like the confirmer.
struct Uploader {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<size_t, size_t>> chunks;  // (offset, size) in the spill file
  bool busy = false;
  Http service, store;
  // The running step's.
  int spill = -1;
  std::string start_url, body_prefix;
  int64_t sequence = 1;
  libdeflate_compressor* gz = libdeflate_alloc_compressor(6);
  std::string chunk, gzipped;
  std::thread thread;

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !chunks.empty(); });
      auto [offset, size] = chunks.front();
      chunks.pop_front();
      busy = true;
      lock.unlock();
      Upload(offset, size);
      lock.lock();
      busy = false;
      cv.notify_all();
    }
  }
  void Push(size_t offset, size_t size) {
    std::lock_guard lock(mu);
    chunks.emplace_back(offset, size);
    cv.notify_all();
  }
  void WaitAll() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return chunks.empty() && !busy; });
  }
  void Upload(size_t offset, size_t size) {
    chunk.resize(size);
    (void)!pread(spill, chunk.data(), size, static_cast<off_t>(offset));
    const int64_t seq = sequence++;
    const std::string body =
        body_prefix + ",\"sequence\":\"" + std::to_string(seq) + "\",\"count\":1}";
    // Compressed while the URL request is in flight.
    service.CallOverlapped("POST", start_url, body, [&] {
      gzipped.resize(libdeflate_gzip_compress_bound(gz, chunk.size()));
      gzipped.resize(
          libdeflate_gzip_compress(gz, chunk.data(), chunk.size(), gzipped.data(), gzipped.size()));
    });
    JsonReader r(service.reply);
    std::string url;
    if (r.Parse()) {
      const int urls = r.Member(0, "urls");
      if (urls >= 0 && !r.At(urls).items.empty()) {
        url = r.Text(r.Member(r.At(urls).items[0], "url"));
      }
    }
    if (url.empty()) Die("no log upload URL");
    store.Prepare("PUT", url, gzipped);
    store.Finish(curl_easy_perform(store.easy));
    g_confirmer->Ask(seq, false);
  }
};

Uploader* g_uploader = nullptr;

// One step's log, on the thread that reads the step's pipes: lines cut,
// entries formatted and spilled, chunk by chunk handed to the uploader.
class StepLog {
 public:
  StepLog(std::string step_url, std::string fields)
      : step_url_(std::move(step_url)), fields_(std::move(fields)) {}
  ~StepLog() {
    if (spill_ >= 0) close(spill_);
  }

  // Bytes read from one stream (0: stdout, 1: stderr).
  void Absorb(int stream, const char* p, size_t n) {
    std::string& pending = partial_[stream];
    const char* name = stream == 0 ? "stdout" : "stderr";
    std::string_view in(p, n);
    // Lines end within what was read: those before the last newline go out
    // from the read itself, after what waited.
    const size_t last_nl = in.rfind('\n');
    if (last_nl != std::string_view::npos) {
      std::string_view complete = in.substr(0, last_nl);
      size_t start = 0;
      if (!pending.empty()) {
        const size_t nl = complete.find('\n');
        pending.append(complete.substr(0, nl == std::string_view::npos ? complete.size() : nl));
        Entry(name, pending);
        pending.clear();
        start = nl == std::string_view::npos ? complete.size() + 1 : nl + 1;
      }
      while (start <= complete.size()) {
        size_t nl = complete.find('\n', start);
        if (nl == std::string_view::npos) nl = complete.size();
        Entry(name, complete.substr(start, nl - start));
        start = nl + 1;
      }
      in.remove_prefix(last_nl + 1);
    }
    pending.append(in);
    while (pending.size() > kMaxPartialLine) {
      const size_t cut = Utf8Cut(pending, kMaxPartialLine);
      Entry(name, std::string_view(pending).substr(0, cut));
      pending.erase(0, cut);
    }
  }

  // After both streams ended: their unfinished lines (standard output first),
  // the rest of the log, the final confirmation once every chunk's is in.
  void Close() {
    for (int s = 0; s < 2; ++s) {
      if (!partial_[s].empty()) Entry(s == 0 ? "stdout" : "stderr", partial_[s]);
      partial_[s].clear();
    }
    if (spill_ < 0) return;
    Spill(out_.size());
    if (chunk_size_ > 0) g_uploader->Push(chunk_start_, chunk_size_);
    g_uploader->WaitAll();
    g_confirmer->WaitAll();
    g_confirmer->Ask(g_uploader->sequence - 1, true);
    g_confirmer->WaitAll();
  }

 private:
  void Entry(const char* stream, std::string_view line) {
    if (spill_ < 0) Open();
    const int64_t now = MonoNs();
    if (now - date_at_ > 1000000) {
      date_ = LogDate();
      date_at_ = now;
    }
    const size_t before = out_.size();
    out_ += "{\"date\":\"";
    out_ += date_;
    out_ += "\",\"log\":\"";
    AppendJsonEscaped(out_, line);
    out_ += "\",\"stream\":\"";
    out_ += stream;
    out_ += "\"}\n";
    const size_t len = out_.size() - before;
    // A chunk is what fits into 1 MiB, ending at a line's end.
    if (chunk_size_ + len > kChunk) {
      Spill(before);
      g_uploader->Push(chunk_start_, chunk_size_);
      chunk_start_ += chunk_size_;
      chunk_size_ = 0;
    }
    chunk_size_ += len;
    if (out_.size() >= 64 * 1024) Spill(out_.size());
  }
  // The first `n` bytes of what waits to the spill file.
  void Spill(size_t n) {
    WriteAll(spill_, std::string_view(out_).substr(0, n));
    out_.erase(0, n);
  }
  void Open() {
    char name[] = "/tmp/floor-spill-XXXXXX";
    spill_ = mkostemp(name, O_CLOEXEC);
    if (spill_ < 0) Die("spill file");
    unlink(name);
    g_uploader->spill = spill_;
    g_uploader->sequence = 1;
    g_uploader->start_url = step_url_ + "/logs:start";
    g_uploader->body_prefix = fields_;
    g_confirmer->url = step_url_ + "/logs:complete";
    g_confirmer->body_prefix = fields_;
  }

  std::string step_url_, fields_;
  std::string partial_[2];
  std::string out_, date_;
  int64_t date_at_ = -1000000000;
  int spill_ = -1;
  size_t chunk_start_ = 0, chunk_size_ = 0;
};

// ---- One job ----------------------------------------------------------------------

struct Step {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
};

struct Job {
  std::string id, org, name, token, origin, mode, url;
  std::vector<Step> steps;
};

// The origin and mode as the runner's line names them.
std::string EnumWord(std::string_view value, std::string_view prefix, std::string_view zero) {
  std::string v(value.empty() ? zero : value);
  if (v.starts_with(prefix)) v.erase(0, prefix.size());
  for (char& c : v) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return v;
}

bool DecodeJob(const std::string& text, Job& job) {
  JsonReader r(text);
  if (!r.Parse()) return false;
  const int j = r.Member(0, "job");
  if (j < 0) return false;
  job.token = r.Text(r.Member(j, "job_token"));
  const int inner = r.Member(j, "job");
  job.id = r.Text(r.Member(inner, "id"));
  job.org = r.Text(r.Member(inner, "organization_id"));
  job.name = r.Text(r.Member(inner, "name"));
  job.url = r.Text(r.Member(inner, "url"));
  job.origin = EnumWord(r.Text(r.Member(inner, "origin")), "VARN_JOB_ORIGIN_",
                        "VARN_JOB_ORIGIN_UNSPECIFIED");
  job.mode = EnumWord(r.Text(r.Member(inner, "required_execution_mode")), "MODE_", "MODE_UNKNOWN");
  const int def = r.Member(j, "definition");
  const int steps = r.Member(def, "steps");
  if (steps >= 0) {
    for (int s : r.At(steps).items) {
      Step step;
      const int cmd = r.Member(r.Member(s, "command"), "command");
      if (cmd >= 0) {
        for (int a : r.At(cmd).items) step.argv.push_back(r.Text(a));
      }
      const int env = r.Member(r.Member(s, "env"), "env");
      if (env >= 0) {
        for (const auto& [k, v] : r.At(env).members)
          step.env.emplace_back(std::string(k), r.Text(v));
      }
      job.steps.push_back(std::move(step));
    }
  }
  return !job.id.empty() && !job.org.empty() && def >= 0 && !job.token.empty();
}

std::mutex g_job_mu;
std::string g_current_token;

void Mark(const char* what) {
  if (g_marks) fprintf(g_marks, "%s %lld\n", what, static_cast<long long>(MonoNs()));
}

// Removes `name` below `dir_fd` with everything in it.
void RemoveTree(int dir_fd, const char* name) {
  int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* d = fdopendir(fd);
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (e->d_type == DT_DIR) {
        RemoveTree(fd, e->d_name);
      } else {
        unlinkat(fd, e->d_name, 0);
      }
    }
    closedir(d);
  }
  unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// clone3 whose child runs fn(arg) on the stack the arguments give and exits
// with what it returns; the parent gets the child's id or -errno. The child
// shares the parent's memory (CLONE_VM), so its start copies no page table,
// and the parent waits (CLONE_VFORK) until it has called execve or exited:
// it may only call the system, on its own stack, before that.
extern "C" long floor_clone3_run(clone_args* args, size_t size, int (*fn)(void*), void* arg);
asm(R"(
  .text
  .globl floor_clone3_run
  .type floor_clone3_run,@function
floor_clone3_run:
  mov %rdx, %r8
  mov %rcx, %r9
  mov $435, %eax
  syscall
  test %rax, %rax
  jnz 1f
  xor %ebp, %ebp
  mov %r9, %rdi
  call *%r8
  mov %eax, %edi
  mov $60, %eax
  syscall
  hlt
1:
  ret
  .size floor_clone3_run, .-floor_clone3_run
)");

// What the child does: its three descriptors, the job's directory, the
// program.
struct ChildPlan {
  int in, out, err;
  const char* dir;
  const char* exe;
  char** argv;
  char** envp;
};

int ChildMain(void* p) {
  const ChildPlan* plan = static_cast<const ChildPlan*>(p);
  if (syscall(SYS_dup2, plan->in, 0) < 0 || syscall(SYS_dup2, plan->out, 1) < 0 ||
      syscall(SYS_dup2, plan->err, 2) < 0 || syscall(SYS_chdir, plan->dir) != 0) {
    return 127;
  }
  syscall(SYS_execve, plan->exe, plan->argv, plan->envp);
  return 127;
}

alignas(16) char g_child_stack[64 * 1024];

pid_t Clone3IntoCgroup(int cgroup_fd, ChildPlan& plan) {
  clone_args args{};
  args.flags = CLONE_VM | CLONE_VFORK | CLONE_CLEAR_SIGHAND | CLONE_INTO_CGROUP;
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<uint64_t>(cgroup_fd);
  args.stack = reinterpret_cast<uint64_t>(g_child_stack);
  args.stack_size = sizeof g_child_stack;
  return static_cast<pid_t>(floor_clone3_run(&args, sizeof args, &ChildMain, &plan));
}

// The path of argv[0]: as given when it holds a slash, else the first in
// PATH that may be executed.
std::string Resolve(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(pos, end - pos) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = end + 1;
  }
  return name;
}

const char* ResultName(bool ok) { return ok ? "SUCCESS" : "FAILURE"; }

Http* g_job_http = nullptr;

void RunJob(Job& job) {
  Mark("received");
  const std::string path_prefix = "/v1/organizations/" + job.org + "/varn/jobs/" + job.id;
  const std::string body_prefix =
      "{\"organization_id\":" + JsonString(job.org) + ",\"job_id\":" + JsonString(job.id);
  Http& http = *g_job_http;
  http.SetBearer(job.token);
  g_confirmer->http.SetBearer(job.token);
  g_uploader->service.SetBearer(job.token);

  // The directories, the cgroup, the record.
  const std::string work_dir = g_config.working_directory + "/" + job.id;
  const std::string tollmarsh = work_dir + "/tollmarsh";
  const std::string output = tollmarsh + "/output";
  if (mkdir(work_dir.c_str(), 0750) != 0 || mkdir(tollmarsh.c_str(), 0750) != 0)
    Die("mkdir " + work_dir);
  char rnd[8];
  if (getrandom(rnd, sizeof rnd, 0) != sizeof rnd) Die("getrandom");
  std::string cg_name = "varn-job-" + job.id + "-";
  for (char c : rnd)
    cg_name += "abcdefghijklmnopqrstuvwxyz0123456789"[static_cast<unsigned char>(c) % 36];
  if (mkdirat(g_cgroup_parent, cg_name.c_str(), 0755) != 0)
    Die("mkdir cgroup: " + std::string(strerror(errno)));
  const int cg = openat(g_cgroup_parent, cg_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cg < 0) Die("open cgroup");
  WriteRecord("job_id: " + job.id + "\nmode: native\nwork_dir_created: true\ncgroup: " +
              g_cgroup_parent_path + "/" + cg_name + "\n");
  bool flushed = false;
  Mark("prepared");

  bool job_ok = true;
  for (size_t i = 0; i < job.steps.size(); ++i) {
    const int idx = static_cast<int>(i);
    const std::string step_fields =
        body_prefix + (idx != 0 ? ",\"step_idx\":" + std::to_string(idx) : "");
    const std::string step_path = g_config.server + path_prefix + "/steps/" + std::to_string(idx);
    if (!flushed) {
      http.CallOverlapped("POST", step_path + ":start", step_fields + "}",
                          [] { fdatasync(g_record); });
      flushed = true;
    } else {
      http.Call("POST", step_path + ":start", step_fields + "}");
    }
    Mark("started");
    Info("Executing step " + std::to_string(i + 1));

    // The process: argv, its environment, two pipes.
    Step& step = job.steps[i];
    std::vector<std::pair<std::string, std::string>> vars = step.env;
    vars.emplace_back("TOLLMARSH_IS_SELF_HOSTED_RUNNER", "true");
    std::sort(vars.begin(), vars.end());
    std::vector<std::string> env_text;
    bool has_path = false;
    std::string path_value;
    for (const auto& [k, v] : vars) {
      if (k == "TOLLMARSH_OUTPUT") continue;
      if (k == "PATH") {
        has_path = true;
        path_value = v;
      }
      env_text.push_back(k + "=" + v);
    }
    env_text.push_back("TOLLMARSH_OUTPUT=" + output);
    if (!has_path) {
      const char* own = getenv("PATH");
      if (own && *own) {
        env_text.push_back(std::string("PATH=") + own);
        path_value = own;
      }
    }
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : step.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string exe = step.argv.empty() ? "" : Resolve(step.argv[0], path_value);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) Die("pipe");
    const char* work = work_dir.c_str();
    Mark("spawning");
    ChildPlan plan{g_devnull, out[1], err[1], work, exe.c_str(), argv.data(), envp.data()};
    const pid_t pid = Clone3IntoCgroup(cg, plan);
    Mark("spawned");
    close(out[1]);
    close(err[1]);
    FlushLines();

    // Both pipes to their end.
    StepLog log(step_path, step_fields);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    static char buf[256 * 1024];
    while (open_fds > 0) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      for (int s = 0; s < 2; ++s) {
        if (fds[s].fd < 0 || fds[s].revents == 0) continue;
        const ssize_t n = read(fds[s].fd, buf, sizeof buf);
        if (n > 0) {
          log.Absorb(s, buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          close(fds[s].fd);
          fds[s].fd = -1;
          --open_fds;
        }
      }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    log.Close();
    const bool ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    Mark("ended");
    Info("Completed step " + std::to_string(i + 1) + ": " + ResultName(ok));
    FlushLines();
    http.Call("POST", step_path + ":complete",
              step_fields + ",\"result\":\"RESULT_" + ResultName(ok) + "\"}");
    if (!ok) {
      job_ok = false;
      break;
    }
  }

  // The output file, the completion, the clean-up.
  std::string out_bytes;
  const int ofd = open(output.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (ofd >= 0) {
    char buf[65536];
    for (ssize_t n; (n = read(ofd, buf, sizeof buf)) > 0 && out_bytes.size() <= (1 << 20);) {
      out_bytes.append(buf, static_cast<size_t>(n));
    }
    close(ofd);
  }
  std::string body = body_prefix + ",\"result\":\"RESULT_" + ResultName(job_ok) + "\"";
  if (!out_bytes.empty()) body += ",\"output\":\"" + Base64(out_bytes, false) + "\"";
  body += "}";
  http.Call("POST", g_config.server + path_prefix + ":complete", body);
  Info("Completed job " + job.id + " with result " + ResultName(job_ok), job.url);
  FlushLines();
  Mark("completed");

  // Left-over processes end with the job.
  if (unlinkat(g_cgroup_parent, cg_name.c_str(), AT_REMOVEDIR) != 0) {
    const int kill = openat(cg, "cgroup.kill", O_WRONLY | O_CLOEXEC);
    if (kill >= 0) {
      WriteAll(kill, "1");
      close(kill);
    }
    while (unlinkat(g_cgroup_parent, cg_name.c_str(), AT_REMOVEDIR) != 0 && errno == EBUSY) {
      const int events = openat(cg, "cgroup.events", O_RDONLY | O_CLOEXEC);
      pollfd p{events, POLLPRI, 0};
      (void)poll(&p, 1, 10);
      close(events);
    }
  }
  close(cg);
  RemoveTree(AT_FDCWD, work_dir.c_str());
  WriteRecord("");
  fdatasync(g_record);
  {
    std::lock_guard lock(g_job_mu);
    g_current_token.clear();
  }
  Mark("cleaned");
  if (g_marks) fflush(g_marks);
}

// ---- Polling ------------------------------------------------------------------------

std::mutex g_run_mu;
std::mutex g_turn_mu;
std::condition_variable g_turn_cv;
int g_turn = 0;

void Poller(int me) {
  Http http;
  const std::string url = g_config.server + "/varn/runners/" + g_config.runner_id + ":poll";
  for (;;) {
    std::string token = SignedToken();
    {
      std::unique_lock lock(g_turn_mu);
      g_turn_cv.wait(lock, [&] { return g_turn == me; });
    }
    std::string body = "{\"runner_id\":" + JsonString(g_config.runner_id);
    {
      std::lock_guard lock(g_job_mu);
      if (!g_current_token.empty()) body += ",\"current_job_token\":" + JsonString(g_current_token);
    }
    body += "}";
    http.SetBearer(token);
    const bool sent = http.Call("POST", url, body);
    const int64_t replied = MonoNs();
    Job job;
    const bool has_job = sent && http.status == 200 && DecodeJob(http.reply, job);
    if (has_job) {
      std::lock_guard lock(g_job_mu);
      g_current_token = job.token;
    }
    {
      std::lock_guard lock(g_turn_mu);
      g_turn = 1 - me;
    }
    g_turn_cv.notify_all();
    if (!sent || (http.status != 200 && http.status != 204)) {
      // A failed poll: a pause before the next, as the runner backs off.
      sleep(1);
      continue;
    }
    if (!has_job) continue;
    // One job at a time: one that comes while the last one is still being
    // cleaned up waits for it.
    std::lock_guard run(g_run_mu);
    if (g_marks) fprintf(g_marks, "replied %lld\n", static_cast<long long>(replied));
    Info("Received job assignment id=" + job.id + " name=" + JsonString(job.name) + " origin=" +
             job.origin + " mode=" + job.mode + " steps=" + std::to_string(job.steps.size()),
         job.url);
    RunJob(job);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "run") != 0) {
    fprintf(stderr, "usage: %s run (in the working directory of a registered runner)\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  g_config = ReadConfig("config.yaml");
  {
    const std::string pem = ReadWhole("varn-runner.key");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    g_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!g_key) Die("varn-runner.key");
  }
  const std::string log_dir = g_config.working_directory + "/varn-runner-log";
  mkdir(log_dir.c_str(), 0750);
  g_log_file =
      open((log_dir + "/varn-runner.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  g_devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (const char* marks = getenv("FLOOR_MARKS")) g_marks = fopen(marks, "a");

  // The floor's own cgroup, once.
  {
    std::string mount, own;
    const std::string mi = ReadWhole("/proc/self/mountinfo");
    size_t pos = 0;
    while (pos < mi.size()) {
      size_t end = mi.find('\n', pos);
      if (end == std::string::npos) end = mi.size();
      const std::string line = mi.substr(pos, end - pos);
      pos = end + 1;
      if (line.find(" - cgroup2 ") == std::string::npos) continue;
      // The fifth field is the mount point.
      size_t f = 0;
      for (int k = 0; k < 4; ++k) f = line.find(' ', f) + 1;
      mount = line.substr(f, line.find(' ', f) - f);
      break;
    }
    const std::string cg = ReadWhole("/proc/self/cgroup");
    pos = cg.find("0::");
    if (pos != std::string::npos) own = cg.substr(pos + 3, cg.find('\n', pos) - pos - 3);
    if (mount.empty() || own.empty()) Die("no cgroup2");
    g_cgroup_parent_path = own == "/" ? mount : mount + own;
    g_cgroup_parent = open(g_cgroup_parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_cgroup_parent < 0) Die("open " + g_cgroup_parent_path);
  }
  // The record file, made once with its two slots.
  g_record = open((g_config.working_directory + "/.floor-job.record").c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (g_record < 0 || ftruncate(g_record, 2 * kSlot) != 0) Die("record file");
  fsync(g_record);

  g_job_http = new Http();
  g_uploader = new Uploader();
  g_uploader->store.headers = curl_slist_append(nullptr, "Content-Type: application/gzip");
  g_uploader->store.headers =
      curl_slist_append(g_uploader->store.headers, "Content-Encoding: gzip");
  g_uploader->store.headers = curl_slist_append(g_uploader->store.headers, "Accept:");
  g_uploader->store.headers = curl_slist_append(g_uploader->store.headers, "Expect:");
  g_uploader->thread = std::thread([] { g_uploader->Run(); });
  g_confirmer = new Confirmer();
  g_confirmer->thread = std::thread([] { g_confirmer->Run(); });
  std::thread second(Poller, 1);
  Poller(0);
  second.join();
  return 0;
}
