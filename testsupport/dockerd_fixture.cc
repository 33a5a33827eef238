#include "testsupport/dockerd_fixture.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "core/context.h"
#include "core/text.h"
#include "runner/httpclient/curl_transport.h"
#include "testsupport/eventually.h"
#include "testsupport/process.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Generous: a loaded 2-core CI machine starts several daemons at once.
constexpr auto kStartTimeout = 60s;
constexpr auto kStopTimeout = 30s;
// Room for "containerd.sock.ttrpc" in a Unix socket address (108 bytes).
constexpr size_t kMaxDirLength = 70;

const char* const kSystemDirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                   "/usr/bin",        "/sbin",          "/bin"};

// The daemons find runc and the containerd shim on PATH; root's PATH in CI
// may lack the sbin directories.
std::string DaemonPath() {
  std::string path;
  for (const char* d : kSystemDirs) path += std::string(path.empty() ? "" : ":") + d;
  if (const char* p = std::getenv("PATH"); p != nullptr && *p != '\0') path += std::string(":") + p;
  return path;
}

std::string FindProgram(const std::string& name) {
  for (const std::string& dir : core::SplitString(DaemonPath(), ':')) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Copies a host program into the root file system as `as`, with the
// libraries it loads at their own paths.
bool CopyWithLibraries(const std::string& program, const std::string& rootfs,
                       const std::string& as) {
  std::string ldd = FindProgram("ldd");
  if (ldd.empty()) return false;
  ProcessResult libs = RunProcess({ldd, program});
  if (libs.exit_status != 0) return false;
  std::error_code ec;
  for (const std::string& line : core::SplitString(libs.out, '\n')) {
    // "libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)" or "/lib64/ld-linux-x86-64.so.2
    // (0x...)"
    size_t arrow = line.find("=> ");
    std::string lib(core::TrimSpace(arrow == std::string::npos ? line : line.substr(arrow + 3)));
    lib = lib.substr(0, lib.find(' '));
    if (!lib.starts_with('/')) continue;
    fs::create_directories(fs::path(rootfs + lib).parent_path(), ec);
    fs::copy_file(lib, rootfs + lib, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
  }
  fs::remove(rootfs + as, ec);
  fs::copy_file(program, rootfs + as, ec);
  if (ec) return false;
  fs::permissions(rootfs + as, fs::perms(0755), ec);
  return !ec;
}

// A dynamically linked busybox would need the host's libc inside the image.
bool IsStaticElf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return false;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return false;
  }
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + uint64_t(i) * eh.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return false;
    if (ph.p_type == PT_INTERP) return false;
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Tail(const std::string& path, size_t lines = 15) {
  std::vector<std::string> all = core::SplitString(ReadFile(path), '\n');
  if (!all.empty() && all.back().empty()) all.pop_back();
  size_t from = all.size() > lines ? all.size() - lines : 0;
  std::string out;
  for (size_t i = from; i < all.size(); ++i) out += "\n  " + all[i];
  return out;
}

// Starts a daemon with its output in `log`. It dies with this process (a
// crashed or timed-out test leaves no daemon behind) and gets the default
// signal dispositions that the HTTP client changed for this process.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string path_env = "PATH=" + DaemonPath();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PATH=", 5) != 0) env.push_back(*e);
  }
  env.push_back(path_env.data());
  env.push_back(nullptr);
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: async-signal-safe calls only.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int in = open("/dev/null", O_RDONLY);
  if (out < 0 || in < 0) _exit(127);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  close_range(3, ~0U, 0);
  execve(args[0], args.data(), env.data());
  _exit(127);
}

bool Reaped(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

void StopPid(pid_t& pid) {
  if (pid <= 0) return;
  if (!Reaped(pid)) {
    kill(pid, SIGTERM);
    if (!Eventually([pid] { return Reaped(pid); }, kStopTimeout)) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
  pid = -1;
}

bool CanConnect(const std::string& socket_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Mount points that dockerd left below `dir` ("\040" is a blank in mountinfo).
void UnmountBelow(const std::string& dir) {
  std::vector<std::string> points;
  std::istringstream info(ReadFile("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    fields >> id >> parent >> devno >> root >> point;
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    if (decoded == dir || decoded.starts_with(dir + "/")) points.push_back(decoded);
  }
  std::sort(points.begin(), points.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& p : points) umount2(p.c_str(), MNT_DETACH);
}

core::Result<runner::httpclient::Response> Call(runner::httpclient::Transport& t,
                                                const std::string& socket, std::string method,
                                                std::string path, std::string body = "",
                                                runner::httpclient::Headers headers = {},
                                                std::chrono::seconds timeout = 30s) {
  runner::httpclient::Request req;
  req.method = std::move(method);
  req.url = "http://localhost" + path;
  req.unix_socket = socket;
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.timeout = timeout;
  return t.RoundTrip(core::Context::Background(), req);
}

}  // namespace

Dockerd::Dockerd() { Start(); }

Dockerd::~Dockerd() { Stop(); }

std::string Dockerd::Log() const { return dir_.empty() ? "" : ReadFile(dir_ + "/dockerd.log"); }

bool Dockerd::Fail(std::string reason) {
  reason_ = std::move(reason);
  Stop();
  return false;
}

void Dockerd::Start() {
  if (geteuid() != 0) {
    reason_ = "a private dockerd needs root; the real-engine tests run as root in CI";
    return;
  }
  if (FindProgram("dockerd").empty() || FindProgram("containerd").empty() ||
      FindProgram("runc").empty() || FindProgram("containerd-shim-runc-v2").empty()) {
    reason_ = "dockerd, containerd or runc is not installed (Debian package docker.io)";
    return;
  }
  std::string busybox = FindProgram("busybox");
  if (busybox.empty() || !IsStaticElf(busybox)) {
    reason_ = "no statically linked busybox for the test image (Debian package busybox-static)";
    return;
  }
  if (FindProgram("tar").empty()) {
    reason_ = "tar is not installed";
    return;
  }
  // Containers run their programs from the data root: it needs a file
  // system that allows executing, and a path short enough for the sockets.
  for (std::string base :
       {fs::temp_directory_path().string(), std::string("/tmp"), std::string("/var/tmp")}) {
    struct statvfs st {};
    if (base.size() + 25 > kMaxDirLength || statvfs(base.c_str(), &st) != 0 ||
        (st.f_flag & ST_NOEXEC) != 0) {
      continue;
    }
    std::string pattern = base + "/runner-dockerd-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      dir_ = pattern;
      break;
    }
  }
  if (dir_.empty()) {
    reason_ = "no short, executable temporary directory for the daemon's data";
    return;
  }
  socket_ = dir_ + "/docker.sock";
  containerd_socket_ = dir_ + "/containerd.sock";
  StartDaemons() && ImportBusybox(busybox) && ProbeContainer();
}

bool Dockerd::WaitReady(pid_t& pid, const std::string& name, const std::function<bool()>& ready) {
  if (pid < 0) return Fail("cannot start " + name + ": " + std::string(strerror(errno)));
  bool exited = false;
  bool started = Eventually([&] { return ready() || (exited = Reaped(pid)); }, kStartTimeout);
  if (exited) {
    pid = -1;
    return Fail(name + " exited at start:" + Tail(dir_ + "/" + name + ".log"));
  }
  if (!started) {
    return Fail(name + " did not start within 60s:" + Tail(dir_ + "/" + name + ".log"));
  }
  return true;
}

bool Dockerd::StartDaemons() {
  // A containerd of its own: dockerd would otherwise use a system
  // containerd that happens to listen on its default socket.
  std::ofstream(dir_ + "/containerd.toml")
      << "version = 2\n"
      << "root = \"" << dir_ << "/containerd-root\"\n"
      << "state = \"" << dir_ << "/containerd-state\"\n"
      << "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
      << "[grpc]\n  address = \"" << containerd_socket_ << "\"\n[debug]\n  address = \"\"\n"
      << "[metrics]\n  address = \"\"\n";
  // Our own (empty) daemon.json keeps the host's /etc/docker/daemon.json out.
  std::ofstream(dir_ + "/daemon.json") << "{}\n";

  containerd_pid_ = Spawn({FindProgram("containerd"), "--config", dir_ + "/containerd.toml"},
                          dir_ + "/containerd.log");
  if (!WaitReady(containerd_pid_, "containerd", [&] { return CanConnect(containerd_socket_); })) {
    return false;
  }
  return StartDockerd();
}

bool Dockerd::StartDockerd() {
  dockerd_pid_ = Spawn(
      {FindProgram("dockerd"), "--config-file",    dir_ + "/daemon.json",  "--containerd",
       containerd_socket_,     "--host",           "unix://" + socket_,    "--data-root",
       dir_ + "/data",         "--exec-root",      dir_ + "/exec",         "--pidfile",
       dir_ + "/docker.pid",   "--iptables=false", "--ip6tables=false",    "--ip-forward=false",
       "--ip-masq=false",      "--bridge=none",    "--storage-driver=vfs", "--shutdown-timeout=2"},
      dir_ + "/dockerd.log");
  return WaitReady(dockerd_pid_, "dockerd", [&] {
    if (!CanConnect(socket_)) return false;
    auto ping = Call(transport_, socket_, "GET", "/_ping", "", {}, 5s);
    return ping && ping->status == 200;
  });
}

void Dockerd::Freeze() {
  if (dockerd_pid_ > 0) kill(dockerd_pid_, SIGSTOP);
}

void Dockerd::Thaw() {
  if (dockerd_pid_ > 0) kill(dockerd_pid_, SIGCONT);
}

void Dockerd::EndDockerd(Ending how) {
  if (dockerd_pid_ <= 0) return;
  // A frozen daemon would not act on SIGTERM.
  Thaw();
  if (how == Ending::kKill) {
    kill(dockerd_pid_, SIGKILL);
    int status = 0;
    waitpid(dockerd_pid_, &status, 0);
    dockerd_pid_ = -1;
    return;
  }
  StopPid(dockerd_pid_);
}

bool Dockerd::Restart(Ending how) {
  EndDockerd(how);
  return StartDockerd();
}

// The image: busybox and its applets as links, like the published image.
bool Dockerd::ImportBusybox(const std::string& busybox) {
  std::string rootfs = dir_ + "/rootfs";
  std::error_code ec;
  for (const char* d : {"/bin", "/etc", "/tmp", "/root"}) fs::create_directories(rootfs + d, ec);
  fs::copy_file(busybox, rootfs + "/bin/busybox", ec);
  if (ec) return Fail("copy busybox: " + ec.message());
  fs::permissions(rootfs + "/bin/busybox", fs::perms(0755), ec);
  fs::permissions(rootfs + "/tmp", fs::perms(01777), ec);
  std::ofstream(rootfs + "/etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n";
  std::ofstream(rootfs + "/etc/group") << "root:x:0:\n";
  ProcessResult applets = RunProcess({busybox, "--list"});
  for (const std::string& name : core::SplitString(applets.out, '\n')) {
    if (name.empty() || name == "busybox" || name.find('/') != std::string::npos) continue;
    fs::create_symlink("busybox", rootfs + "/bin/" + name, ec);
  }
  // Debian builds busybox without find's -delete, which the published image
  // has and the runner's work-directory clean-up uses, and its shell runs its
  // own applets ahead of any program on PATH. So the image gets the host's
  // find, and the host's bash as /bin/sh to reach it. (The probe deletes
  // nothing: -name matches nothing.)
  if (RunProcess({busybox, "find", rootfs + "/tmp", "-maxdepth", "0", "-name", "none", "-delete"})
          .exit_status != 0) {
    std::string find = FindProgram("find");
    std::string bash = FindProgram("bash");
    if (find.empty() || bash.empty() || !CopyWithLibraries(find, rootfs, "/bin/find") ||
        !CopyWithLibraries(bash, rootfs, "/bin/sh")) {
      return Fail("busybox lacks find -delete and the host's find and bash cannot be copied");
    }
  }
  ProcessResult packed = RunProcess(
      {FindProgram("tar"), "--numeric-owner", "-C", rootfs, "-cf", dir_ + "/rootfs.tar", "."});
  if (packed.exit_status != 0) {
    return Fail("tar of the busybox root file system failed: " + packed.err);
  }
  auto imported =
      Call(transport_, socket_, "POST",
           "/images/create?fromSrc=-&repo=busybox&tag=1.38.0&changes=CMD%20%5B%22sh%22%5D",
           ReadFile(dir_ + "/rootfs.tar"), {{"Content-Type", "application/x-tar"}}, 120s);
  if (!imported || imported->status != 200 || imported->body.find("\"error") != std::string::npos) {
    return Fail("import of " + std::string(kBusyboxImage) + " failed: " +
                (imported ? std::to_string(imported->status) + " " + imported->body
                          : imported.error().Message()) +
                Tail(dir_ + "/dockerd.log"));
  }
  fs::remove_all(rootfs, ec);
  fs::remove(dir_ + "/rootfs.tar", ec);
  return true;
}

// A machine may let the daemon start and still refuse to run containers
// (cgroups, security modules): one trial container tells.
bool Dockerd::ProbeContainer() {
  struct Step {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    int want;
  };
  const Step steps[] = {
      {"create", "POST", "/containers/create?name=runner-fixture-probe",
       R"({"Image":"busybox:1.38.0","Cmd":["true"],"HostConfig":{"NetworkMode":"none"}})", 201},
      {"start", "POST", "/containers/runner-fixture-probe/start", "", 204},
      {"wait", "POST", "/containers/runner-fixture-probe/wait", "", 200},
      {"remove", "DELETE", "/containers/runner-fixture-probe?force=1", "", 204},
  };
  for (const Step& step : steps) {
    auto r = Call(transport_, socket_, step.method, step.path, step.body,
                  {{"Content-Type", "application/json"}});
    bool ok = r && r->status == step.want &&
              (std::string_view(step.name) != "wait" ||
               r->body.find("\"StatusCode\":0") != std::string::npos);
    if (!ok) {
      return Fail("the private dockerd cannot run containers here (" + std::string(step.name) +
                  "): " + (r ? std::to_string(r->status) + " " + r->body : r.error().Message()) +
                  Tail(dir_ + "/dockerd.log"));
    }
  }
  return true;
}

void Dockerd::Stop() {
  Thaw();
  if (dockerd_pid_ > 0 && !Reaped(dockerd_pid_)) {
    // What a test left behind, by the ids the daemon lists; one that cannot
    // be removed only makes the shutdown slower, or the host's pools fewer.
    auto remove_all = [&](const std::string& kind, const std::string& query,
                          const std::string& options, auto keep) {
      auto listed = Call(transport_, socket_, "GET", "/" + kind + query, "", {}, 10s);
      if (!listed || listed->status != 200) return;
      nlohmann::json list = nlohmann::json::parse(listed->body, nullptr, false);
      if (!list.is_array()) return;
      for (const auto& o : list) {
        if (!o.is_object() || !o.contains("Id") || !o["Id"].is_string() || keep(o)) continue;
        (void)Call(transport_, socket_, "DELETE",
                   "/" + kind + "/" + o["Id"].get<std::string>() + options, "", {}, 30s);
      }
    };
    // Containers would hold up the daemon's shutdown by their stop time-out.
    remove_all("containers", "?all=1", "?force=1", [](const nlohmann::json&) { return false; });
    // A network's bridge outlives the daemon and its data root: left
    // behind, each holds one of the host's address pools until a later
    // daemon finds none free to give a job's network.
    // Its endpoints go first, those of a container the daemon lost track of
    // while frozen too, or the network is refused as in use.
    remove_all("networks", "", "", [&](const nlohmann::json& n) {
      const std::string name = n.value("Name", "");
      if (name == "none" || name == "host" || name == "bridge") return true;  // the daemon's own
      const std::string id = n["Id"].get<std::string>();
      auto inspected = Call(transport_, socket_, "GET", "/networks/" + id, "", {}, 10s);
      if (!inspected || inspected->status != 200) return false;
      nlohmann::json network = nlohmann::json::parse(inspected->body, nullptr, false);
      if (!network.is_object() || !network["Containers"].is_object()) return false;
      for (const auto& [container, endpoint] : network["Containers"].items()) {
        (void)Call(transport_, socket_, "POST", "/networks/" + id + "/disconnect",
                   nlohmann::json{{"Container", container}, {"Force", true}}.dump(),
                   {{"Content-Type", "application/json"}}, 30s);
      }
      return false;
    });
  }
  StopPid(dockerd_pid_);
  StopPid(containerd_pid_);
  if (!dir_.empty()) {
    UnmountBelow(dir_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

Dockerd& SharedDockerd() {
  static Dockerd dockerd;
  return dockerd;
}

}  // namespace testsupport
