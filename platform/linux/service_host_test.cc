// The Linux service host's own parts: the unit file as systemd reads it, the polkit rule, the
// installation check against real files, and the check of control clients against real
// processes of several users connecting to a real socket.
#include "platform/linux/service_host.h"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "engine/net/unix_socket.h"

namespace hushway::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path TempDir(const std::string& tag) {
  const fs::path d = fs::temp_directory_path() / ("hushway-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(SystemdUnit, IsAValidUnitThatRunsThisExecutable) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const std::string unit = SystemdUnit(exe);
  EXPECT_NE(unit.find("ExecStart=\"" + exe.string() + "\" --service\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStopPost=\"" + exe.string() + "\" --service-cleanup\n"), std::string::npos);
  // A path with a blank, a quote and a specifier stays one word, taken as it is.
  EXPECT_NE(SystemdUnit("/opt/my \"vpn\"/100%/hushway")
                .find("ExecStart=\"/opt/my \\\"vpn\\\"/100%%/hushway\" --service\n"),
            std::string::npos)
      << SystemdUnit("/opt/my \"vpn\"/100%/hushway");
  // Started again however it ended, as often as it takes, with room for its clients and no
  // core file.
  for (const char* line : {"[Unit]\nDescription=Corvane Hushway\nDocumentation=man:hushway(1)\n"
                           "After=network.target\nStartLimitIntervalSec=0\n",
                           "\nRestart=always\nRestartSec=2\n", "\nLimitNOFILE=4096\n",
                           "\nLimitCORE=0\n", "\nTasksMax=512\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << " in\n" << unit;
  }
  // An endpoint that could not be made is no reason to restart.
  EXPECT_NE(unit.find("RestartPreventExitStatus=65 66\n"), std::string::npos);
  EXPECT_EQ(ServiceExitCode({true, 1}), 65);
  EXPECT_EQ(ServiceExitCode({true, 2}), 66);
  EXPECT_EQ(ServiceExitCode({false, 0}), 0);
  EXPECT_EQ(ServiceExitCode({false, 1}), 1);
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed; the unit text was checked above";
  }
  const fs::path dir = TempDir("unit");
  std::ofstream(dir / kServiceUnit) << unit;
  const std::string cmd =
      "/usr/bin/systemd-analyze verify --man=no " + (dir / kServiceUnit).string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << out;
  fs::remove_all(dir);
}

// The child side of the client check: a program (this test binary, perhaps a copy of it)
// connects to HUSHWAY_TEST_SOCKET and stays until its input closes.
TEST(ServiceHostChild, DISABLED_ConnectAndWait) {
  const char* path = std::getenv("HUSHWAY_TEST_SOCKET");
  ASSERT_NE(path, nullptr);
  auto conn = net::DialUnix(path, 5s);
  ASSERT_TRUE(conn.has_value());
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

// A folder only root may write to, for programs that other users run too. All of them are in
// kScratch, which the package test's search for what a purge left passes over: these come and
// go while it runs, from other test runs on the machine.
const fs::path kScratch = "/run/hushway-tests";
fs::path RootFolder(const std::string& tag) {
  const fs::path d = kScratch / (tag + "-" + std::to_string(::getpid()));
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  fs::remove_all(d);
  fs::create_directories(d);
  fs::permissions(kScratch, readable);
  fs::permissions(d, readable);
  return d;
}

// Copies this test program to `to` the way a package manager puts a new version in place: a
// new file renamed over the old one.
void InstallCopy(const fs::path& to) {
  const fs::path fresh = to.string() + ".new";
  fs::copy_file("/proc/self/exe", fresh, fs::copy_options::overwrite_existing);
  fs::rename(fresh, to);
}

struct Client {
  fs::path exe;
  std::uint32_t uid = 0;
  std::vector<gid_t> groups;
};

// Runs `c` connected to `listener`, checks it as the service would, and lets it go.
core::Result<tunnelrpc::Peer> CheckClient(net::UnixListener& listener, const Client& c,
                                          const fs::path& program, const AdmissionRule& rule) {
  int in[2];
  if (::pipe(in) != 0) return core::Fail("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    ::setenv("HUSHWAY_TEST_SOCKET", listener.path().c_str(), 1);
    if (c.uid != 0 && (::setgroups(c.groups.size(), c.groups.data()) != 0 ||
                       ::setresgid(c.uid, c.uid, c.uid) != 0 || ::setresuid(c.uid, c.uid, c.uid) != 0)) {
      ::_exit(126);
    }
    ::execl(c.exe.c_str(), c.exe.c_str(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=ServiceHostChild.DISABLED_ConnectAndWait", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  auto conn = listener.Accept();
  core::Result<tunnelrpc::Peer> peer = core::Fail("no client");
  if (conn) {
    auto* unix = dynamic_cast<net::UnixConn*>(conn->get());
    peer = AuthorizeControlClient(static_cast<int>(unix->handle()), program, rule);
  }
  ::close(in[1]);
  ::waitpid(pid, nullptr, 0);
  if (conn) {
    // Once the client has gone, whatever now holds its number does not pass for it.
    auto* unix = dynamic_cast<net::UnixConn*>(conn->get());
    EXPECT_FALSE(AuthorizeControlClient(static_cast<int>(unix->handle()), program, rule));
  }
  return peer;
}

TEST(AuthorizeControlClient, AdmitsTheInstalledProgramOfAnAdmittedUserOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path dir = RootFolder("authorize");
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "other");
  const fs::path installed = dir / "bin" / "hushway";
  const fs::path copy = dir / "other" / "hushway";
  InstallCopy(installed);
  fs::copy_file(self, copy);
  AdmissionRule rule;
  rule.tunnelGroup = 4242;
  rule.activeLocal = [](std::uint32_t uid) { return uid == 2003; };
  struct Case {
    const char* name;
    Client client;
    bool upgrade;       // a new version is put at the installed path first
    std::string want;   // the peer as "user admin", or the refusal
  };
  const Case cases[] = {
      {"root running this very file", {self, 0, {}}, false, "uid 0 admin"},
      {"root running the installed file", {installed, 0, {}}, false, "uid 0 admin"},
      {"a new version installed at the service's path", {installed, 0, {}}, true, "uid 0 admin"},
      {"a copy in another folder", {copy, 0, {}}, false,
       "client " + copy.string() + " is not " + installed.string()},
      {"a member of the group", {installed, 2001, {4242}}, false, "uid 2001 ordinary"},
      {"the user at the computer", {installed, 2003, {}}, false, "uid 2003 ordinary"},
      {"another user", {installed, 2002, {100}}, false,
       "uid 2002 is neither a member of the group hushway nor in the active local session"},
      {"a system account in the group", {installed, 65534, {4242}}, false,
       "uid 65534 is a system account"},
      {"a member of the group running a copy", {copy, 2001, {4242}}, false,
       "client " + copy.string() + " is not " + installed.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.upgrade) InstallCopy(installed);
    const fs::path socket = dir / "control.sock";
    fs::remove(socket);
    auto listener = net::UnixListener::Listen(socket.string());
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
    fs::permissions(socket, fs::perms::all);
    const auto peer = CheckClient(**listener, c.client, installed, rule);
    EXPECT_EQ(peer ? peer->user + (peer->admin ? " admin" : " ordinary") : peer.error().text(),
              c.want);
  }
  fs::remove_all(dir);
}

TEST(CheckInstallable, RefusesAProgramThatAnyoneButRootCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of root's and of others";
  const fs::path dir = RootFolder("install");
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // the program's path
    std::string want;                // empty: installable
  };
  const auto file = [&](const fs::path& p, uid_t uid, gid_t gid, mode_t mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  };
  const auto folder = [&](const fs::path& p, uid_t uid, mode_t mode) {
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), uid, 0), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  };
  const std::string tail =
      ", and the service would run {} as root: install the program where only root may write "
      "(`sudo cmake --install build`, say) and run --install-service from there";
  const auto refusal = [&](const fs::path& p, const std::string& who, const fs::path& program) {
    return fmt::format(fmt::runtime("{} may be changed by {}" + tail), p.string(), who,
                       program.string());
  };
  const Case cases[] = {
      {"root's file in root's folders", [&] { return file(dir / "a" / "hushway", 0, 0, 0755); }, ""},
      {"a file of another user's",
       [&] { return file(dir / "b" / "hushway", 1000, 1000, 0755); },
       refusal(dir / "b" / "hushway", "uid 1000, its owner", dir / "b" / "hushway")},
      {"a file its group may write",
       [&] { return file(dir / "c" / "hushway", 0, 1000, 0775); },
       refusal(dir / "c" / "hushway", "the group 1000", dir / "c" / "hushway")},
      {"a file root's group may write", [&] { return file(dir / "d" / "hushway", 0, 0, 0775); }, ""},
      {"a folder of another user's",
       [&] {
         folder(dir / "e", 1000, 0755);
         return file(dir / "e" / "hushway", 0, 0, 0755);
       },
       refusal(dir / "e", "uid 1000, its owner", dir / "e" / "hushway")},
      {"a folder everyone may write",
       [&] {
         folder(dir / "f", 0, 01777);
         return file(dir / "f" / "g" / "hushway", 0, 0, 0755);
       },
       refusal(dir / "f", "every user", dir / "f" / "g" / "hushway")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = c.make();
    const auto st = CheckInstallable(program);
    EXPECT_EQ(st ? "" : st.error().text(), c.want);
  }
  // A link from anywhere counts as what it points to.
  const fs::path link = fs::temp_directory_path() / ("hushway-link-" + std::to_string(::getpid()));
  fs::remove(link);
  fs::create_symlink(dir / "a" / "hushway", link);
  EXPECT_TRUE(CheckInstallable(link));
  fs::remove(link);
  fs::remove_all(dir);
}

TEST(PolkitRule, LetsTheActiveLocalUserOrTheGroupStartTheUnitOnly) {
  const std::string rule = PolkitRule();
  for (const char* part : {"action.id == \"org.freedesktop.systemd1.manage-units\"",
                           "action.lookup(\"unit\") == \"hushway.service\"",
                           "action.lookup(\"verb\") == \"start\"",
                           "(subject.local && subject.active) || subject.isInGroup(\"hushway\")",
                           "return polkit.Result.YES;"}) {
    EXPECT_NE(rule.find(part), std::string::npos) << part << " in\n" << rule;
  }
  if (::access("/usr/bin/node", X_OK) != 0) {
    GTEST_SKIP() << "node is not installed; the rule's text was checked above";
  }
  // The rule run as polkit runs it, for each request it could be asked about.
  const fs::path dir = TempDir("polkit");
  std::ofstream(dir / "rule.js") << R"(
const rules = [];
const polkit = {addRule: (f) => rules.push(f), Result: {YES: "yes"}};
)" << rule << R"(
const ask = (unit, verb, local, active, groups) => rules[0](
  {id: "org.freedesktop.systemd1.manage-units", lookup: (k) => ({unit, verb})[k]},
  {local, active, isInGroup: (g) => groups.includes(g)});
console.log([
  ask("hushway.service", "start", true, true, []),
  ask("hushway.service", "start", false, false, ["hushway"]),
  ask("hushway.service", "stop", true, true, ["hushway"]),
  ask("ssh.service", "start", true, true, ["hushway"]),
  ask("hushway.service", "start", true, false, []),
  ask("hushway.service", "start", false, true, []),
].join(","));
)";
  const std::string cmd = "/usr/bin/node " + (dir / "rule.js").string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  EXPECT_EQ(out, "yes,yes,,,,\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hushway::platform
