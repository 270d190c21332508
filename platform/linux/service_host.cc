#include "platform/linux/service_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "engine/net/unix_socket.h"
#include "platform/linux/router.h"
#include "platform/linux/running_program.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; the headers of older systems lack it
#endif

extern char** environ;

namespace hushway::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnitDir = "/etc/systemd/system";
constexpr const char* kPolkitRule = "/etc/polkit-1/rules.d/50-hushway.rules";
constexpr const char* kLogPath = "/var/log/hushway/service.log";
// Service-specific exits (an endpoint that could not be made) as process exit codes the unit
// does not restart for.
constexpr int kServiceSpecificBase = 64;
constexpr auto kDialWait = std::chrono::seconds(2);
// Enough for the control server's connections (tunnelrpc::kMaxConnections, two threads and
// one descriptor each) beside the engine's own, with room to spare.
constexpr int kServiceDescriptors = 4096;
constexpr int kServiceTasks = 512;

// The default argument is evaluated anew at each call. Calls that return their error code, such as
// posix_spawn, do not go through errno, so their code is passed in.
core::Error Errno(std::string_view what, int err = errno) {
  return core::Error::Wrap(std::string(what), core::SystemError(err));
}

core::Status WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) return core::Fail(fmt::format("write {}: failed", path.string()));
  return {};
}

// Runs a system tool by its full path, without a shell, and fails with its output when it does.
core::Status RunTool(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the tool; it gets only the copies made
  // as its stdout and stderr, which do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(Errno("pipe: "));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buf[512];
  // Reading ends when the last write end closes, which is why the parent has just closed its own.
  // Draining the pipe before waitpid matters too: a tool with much output would block on a full
  // pipe and never exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  ::close(out[0]);
  // Checked only after the pipe is closed, so nothing leaks. There is no child to wait for in this
  // case.
  if (rc != 0) return std::unexpected(Errno(path + ": ", rc));
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  // Shows the tool's file name and first argument, as in "systemctl daemon-reload: exit status 1:
  // ...". A tool ended by a signal has no exit status and is shown with -1.
  return core::Fail(fmt::format("{} {}: exit status {}: {}", fs::path(path).filename().string(),
                                args.empty() ? "" : args.front(),
                                WIFEXITED(status) ? WEXITSTATUS(status) : -1, output));
}

core::Result<std::string> Systemctl() {
  // This folder exists only while systemd is the running init system; having systemctl installed
  // does not prove that.
  if (!fs::is_directory("/run/systemd/system")) {
    return core::Fail(
        "systemd is not running on this system: start `hushway --service` as root from its "
        "init system instead");
  }
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return core::Fail("systemctl not found in /usr/bin or /bin");
}

// The service as systemd runs it: ready once serving, stopped by SIGTERM, SIGHUP (a closed
// terminal, when run by hand) or SIGINT; each ends the session before the service ends.
class systemdControl final : public app::ServiceControl {
 public:
  explicit systemdControl(const sigset_t& stops) : stops_(stops) {}
  void ReportRunning() override { sd_notify(0, "READY=1"); }
  void AwaitStop() override {
    int sig = 0;
    while (sigwait(&stops_, &sig) != 0) {
    }
  }
  void ReportStopping() override { sd_notify(0, "STOPPING=1"); }
  // The stop signal, to itself: every thread blocks it, so sigwait takes it.
  void RequestStop() override { ::kill(::getpid(), SIGTERM); }

 private:
  const sigset_t stops_;
};

// The process as a root service: no core dump (it holds passwords), a closed pipe is an error
// and not the end, and the stop signals are taken by sigwait alone. Run before any thread
// exists, so that every thread inherits the mask.
sigset_t BecomeService() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // Under systemd the log file is the log: standard error is a pipe that may go away.
  if (std::getenv("INVOCATION_ID") != nullptr) core::Logger::Get().SetStderr(false);
  return stops;
}

// The lock held by the service that serves the control socket, with its pid inside; kept
// open (and so held) until the process ends.
core::Result<int> LockEndpoint(const fs::path& dir) {
  const fs::path path = dir / "service.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(Errno(path.string() + ": "));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    char pid[32] = {};
    const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return core::Fail(fmt::format("another Hushway service serves it (pid {})",
                                    n > 0 ? std::string(pid, n) : "unknown"));
    }
    return std::unexpected(Errno(path.string() + ": ", err));
  }
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(Errno(path.string() + ": ", err));
  }
  return fd;
}

class linuxServiceSystem final : public app::ServiceSystem {
 public:
  // The path the service was started from, read before anything can replace the file.
  linuxServiceSystem() : program_(RunningProgram()) {}

  core::Result<int> Run(const std::function<app::ServiceExit(app::ServiceControl&)>& main) override {
    if (::geteuid() != 0) return core::Fail("hushway --service must run as root");
    systemdControl control(BecomeService());
    return ServiceExitCode(main(control));
  }

  core::Status Install() override {
    if (auto st = CheckInstallable(program_); !st) return st;
    auto systemctl = Systemctl();
    if (!systemctl) return std::unexpected(systemctl.error());
    const fs::path unit = fs::path(kUnitDir) / kServiceUnit;
    if (fs::exists(unit)) (void)RunTool(*systemctl, {"stop", kServiceUnit});
    if (auto st = WriteFile(unit, SystemdUnit(program_)); !st) return st;
    std::error_code ec;
    fs::create_directories(fs::path(kPolkitRule).parent_path(), ec);
    if (auto st = WriteFile(kPolkitRule, PolkitRule()); !st) return st;
    if (auto st = RunTool(*systemctl, {"daemon-reload"}); !st) return st;
    return RunTool(*systemctl, {"enable", "--now", kServiceUnit});
  }

  core::Status Uninstall() override {
    const fs::path unit = fs::path(kUnitDir) / kServiceUnit;
    if (!fs::exists(unit)) return {};
    auto systemctl = Systemctl();
    if (!systemctl) return std::unexpected(systemctl.error());
    (void)RunTool(*systemctl, {"disable", "--now", kServiceUnit});
    for (const fs::path& file : {unit, fs::path(kPolkitRule)}) {
      std::error_code ec;
      fs::remove(file, ec);
      if (ec) return core::Fail(fmt::format("remove {}: {}", file.string(), ec.message()));
    }
    return RunTool(*systemctl, {"daemon-reload"});
  }

  core::Status PrepareEndpoint() override {
    const fs::path dir = ServiceRuntimeDir();
    std::error_code ec;
    // The error is not looked at here, because lstat fails just below if the folder is missing.
    fs::create_directories(dir, ec);
    struct stat st{};
    // lstat does not follow a link, so a symbolic link in the folder's place is refused even when
    // it points to a folder of root's.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(Errno(dir.string() + ": "));
    // Only root may put a socket here; everyone may reach one.
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
      return core::Fail(fmt::format("{} is not a folder of root's", dir.string()));
    }
    // Sets the mode whatever the umask or an earlier run left: others may pass through the folder
    // but not create or replace files in it.
    if (::chmod(dir.c_str(), 0755) != 0) return std::unexpected(Errno(dir.string() + ": "));
    return {};
  }

  std::string EndpointName() override { return ControlSocketPath().string(); }

  core::Result<std::unique_ptr<net::Listener>> Listen() override {
    // While another service serves, its socket stays: this one refuses to start.
    auto lock = LockEndpoint(ServiceRuntimeDir());
    if (!lock) return std::unexpected(lock.error());
    lockFd_ = *lock;
    const fs::path path = ControlSocketPath();
    std::error_code ec;
    fs::remove(path, ec);  // a socket file left by a run that crashed
    auto l = net::UnixListener::Listen(path.string());
    if (!l) return std::unexpected(l.error());
    if (::chmod(path.c_str(), 0666) != 0) return std::unexpected(Errno(path.string() + ": "));
    return std::unique_ptr<net::Listener>(std::move(*l));
  }

  core::Result<tunnelrpc::Peer> AuthorizeClient(net::Conn& conn) override {
    auto* unix = dynamic_cast<net::UnixConn*>(&conn);
    if (unix == nullptr) return core::Fail("not a pipe");
    return AuthorizeControlClient(static_cast<int>(unix->handle()), program_,
                                  SystemAdmissionRule());
  }

  fs::path LogPath() override { return kLogPath; }

 private:
  const fs::path program_;
  int lockFd_ = -1;  // held for the life of the process
};

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool PidfdAlive(int pidfd) {
  // Signal 0 delivers nothing and only tests whether the process can be signalled. A pidfd goes on
  // meaning the same process even after its pid is used again.
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// Whether systemd is starting the unit right now; false when it cannot be asked.
bool UnitActivating() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* unitPath = nullptr;
  char* state = nullptr;
  const bool activating =
      sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                         "org.freedesktop.systemd1.Manager", "GetUnit", &err, &reply, "s",
                         kServiceUnit) >= 0 &&
      sd_bus_message_read(reply, "o", &unitPath) >= 0 &&
      sd_bus_get_property_string(bus, "org.freedesktop.systemd1", unitPath,
                                 "org.freedesktop.systemd1.Unit", "ActiveState", &err,
                                 &state) >= 0 &&
      std::string_view(state) == "activating";
  std::free(state);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
  return activating;
}

core::Result<std::unique_ptr<net::Conn>> DialService() {
  const fs::path path = ControlSocketPath();
  const auto end = std::chrono::steady_clock::now() + kDialWait;
  while (true) {
    auto conn = net::DialUnix(path.string(), kDialWait);
    if (conn) {
      auto* unix = dynamic_cast<net::UnixConn*>(conn->get());
      ucred cred{};
      socklen_t len = sizeof cred;
      if (unix == nullptr ||
          ::getsockopt(static_cast<int>(unix->handle()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return std::unexpected(Errno("dial service: peer credentials: "));
      }
      // A socket anyone else serves, even at the right place, is not the service.
      if (cred.uid != 0) {
        return core::Fail(fmt::format("dial service: {} is served by uid {}, not root",
                                      path.string(), cred.uid));
      }
      return conn;
    }
    // Without a service on its way there is nothing to wait for.
    if (std::chrono::steady_clock::now() >= end || !UnitActivating()) {
      return std::unexpected(conn.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool StartServiceAsUser() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // "replace" lets this start job take the place of a conflicting one in the queue. A reply means
  // that systemd accepted the job, not that the service is ready; a refusal for lack of rights
  // gives false like other failures.
  const int r = sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                   "org.freedesktop.systemd1.Manager", "StartUnit", &err, &reply,
                                   "ss", kServiceUnit, "replace");
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

}  // namespace

fs::path ServiceRuntimeDir() {
  const char* dir = std::getenv("HUSHWAY_RUNTIME_DIR");
  // An empty value counts as unset; it would otherwise turn the socket path into a bare relative
  // "control.sock".
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/run/hushway");
}

fs::path ControlSocketPath() { return ServiceRuntimeDir() / "control.sock"; }

// A path as one word of a unit's command line: quoted, with systemd's specifiers escaped.
std::string UnitWord(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    // Quotes and backslashes get a backslash, percent signs are doubled: /opt/a%b"c becomes
    // "/opt/a%%b\"c" with the outer quotes included.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string SystemdUnit(const fs::path& exe) {
  const std::string bin = UnitWord(exe.string());
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "Documentation=man:hushway(1)\n"
      "After=network.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={} --service\n"
      "ExecStopPost={} --service-cleanup\n"
      "Restart=always\n"
      "RestartSec=2\n"
      "RestartPreventExitStatus={} {}\n"
      "LimitNOFILE={}\n"
      "LimitCORE=0\n"
      "TasksMax={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      app::kServiceDisplayName, bin, bin, kServiceSpecificBase + 1, kServiceSpecificBase + 2,
      kServiceDescriptors, kServiceTasks);
}

std::string PolkitRule() {
  return fmt::format(
      "// Hushway: a user at this computer (in its active local session) or in the group {}\n"
      "// may start the tunnel service without a password.\n"
      "polkit.addRule(function(action, subject) {{\n"
      "  if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
      "      action.lookup(\"unit\") == \"{}\" &&\n"
      "      action.lookup(\"verb\") == \"start\" &&\n"
      "      ((subject.local && subject.active) || subject.isInGroup(\"{}\"))) {{\n"
      "    return polkit.Result.YES;\n"
      "  }}\n"
      "}});\n",
      kTunnelGroup, kServiceUnit, kTunnelGroup);
}

core::Status CheckInstallable(const fs::path& program) {
  std::error_code ec;
  const fs::path file = fs::canonical(program, ec);
  if (ec) return core::Fail(fmt::format("{}: {}", program.string(), ec.message()));
  for (fs::path p = file;; p = p.parent_path()) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(Errno(p.string() + ": "));
    std::string who;
    if (st.st_uid != 0) {
      who = fmt::format("uid {}, its owner", st.st_uid);
    } else if ((st.st_mode & S_IWOTH) != 0) {
      who = "every user";
    } else if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) {
      who = fmt::format("the group {}", st.st_gid);
    }
    if (!who.empty()) {
      return core::Fail(fmt::format(
          "{} may be changed by {}, and the service would run {} as root: install the "
          "program where only root may write (`sudo cmake --install build`, say) and run "
          "--install-service from there",
          p.string(), who, file.string()));
    }
    if (p == p.root_path()) return {};
  }
}

int ServiceExitCode(const app::ServiceExit& exit) {
  // Specific code 1 becomes 64 + 1 = 65, which the unit does not restart for. A process status
  // keeps only eight bits, so specific codes above 191 would wrap round.
  if (exit.serviceSpecific) return kServiceSpecificBase + static_cast<int>(exit.code);
  return static_cast<int>(exit.code);
}

core::Result<tunnelrpc::Peer> AuthorizeControlClient(int fd, const fs::path& program,
                                                     const AdmissionRule& rule) {
  auto cred = ReadPeerCredentials(fd);
  if (!cred) return std::unexpected(cred.error());
  // The process that connected, pinned where the kernel can (SO_PEERPIDFD, Linux 6.5): with
  // a pid alone, the client could end and another process take its number before we look.
  // Older kernels get a pidfd opened now, which narrows that window but does not close it.
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) pidfd = PidfdOpen(cred->pid);
  if (pidfd < 0) return std::unexpected(Errno(fmt::format("open client {}: ", cred->pid)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{pidfd};
  std::error_code ec;
  const fs::path exe = fs::path(fmt::format("/proc/{}/exe", cred->pid));
  const fs::path image = fs::read_symlink(exe, ec).lexically_normal();
  if (ec) return std::unexpected(Errno("client image: ", ec.value()));
  const auto same = [&](const fs::path& other) {
    std::error_code e;
    return fs::equivalent(exe, other, e) && !e;
  };
  const bool ours = same("/proc/self/exe") || (!program.empty() && same(program));
  if (!PidfdAlive(pidfd)) return core::Fail("client image: the client has ended");
  if (!ours) {
    return core::Fail(fmt::format("client {} is not {}", image.string(), program.string()));
  }
  return AdmitTunnelUser(*cred, rule);
}

std::unique_ptr<app::ServiceSystem> NewServiceSystem() {
  return std::make_unique<linuxServiceSystem>();
}

app::ServiceLink NewServiceLink() {
  return {.dial = DialService, .startAsUser = StartServiceAsUser};
}

// Runs after orderly stops as well as crashes, so there may be nothing left to remove.
void CleanUpAfterService() { RecoverAfterCrash(); }

}  // namespace hushway::platform
