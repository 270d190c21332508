// The Linux service host's own parts: the unit file as systemd reads it, and the check of
// control clients against real processes connecting to a real socket.
#include "platform/linux/service_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  // An endpoint that could not be made is no reason to restart.
  EXPECT_NE(unit.find("RestartPreventExitStatus=65 66\n"), std::string::npos);
  EXPECT_EQ(ServiceExitCode({true, 1}), 65);
  EXPECT_EQ(ServiceExitCode({true, 2}), 66);
  EXPECT_EQ(ServiceExitCode({false, 0}), 0);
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

// Starts `exe` as the child above, connected to the listener at `socket`; the child ends when
// the returned pipe end is closed.
pid_t StartClient(const fs::path& exe, const fs::path& socket, int& keep) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    ::setenv("HUSHWAY_TEST_SOCKET", socket.c_str(), 1);
    ::execl(exe.c_str(), exe.c_str(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=ServiceHostChild.DISABLED_ConnectAndWait", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  keep = in[1];
  return pid;
}

TEST(AuthorizeControlClient, OnlyThisVeryExecutableIsAccepted) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path dir = TempDir("authorize");
  const fs::path copy = dir / "copy" / self.filename();
  fs::create_directories(copy.parent_path());
  fs::copy_file(self, copy);
  struct Case {
    const char* name;
    fs::path exe;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"the same executable", self, ""},
      {"a copy in another folder", copy,
       "client " + copy.string() + " is not " + self.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path socket = dir / "control.sock";
    auto listener = net::UnixListener::Listen(socket.string());
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
    int keep = -1;
    const pid_t pid = StartClient(c.exe, socket, keep);
    ASSERT_GT(pid, 0);
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn.has_value());
    auto* unix = dynamic_cast<net::UnixConn*>(conn->get());
    ASSERT_NE(unix, nullptr);
    auto st = AuthorizeControlClient(static_cast<int>(unix->handle()), self);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
    }
    ::close(keep);
    ::waitpid(pid, nullptr, 0);
    // Once the client has gone, whatever now holds its number does not pass for it.
    st = AuthorizeControlClient(static_cast<int>(unix->handle()), self);
    EXPECT_FALSE(st.has_value());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hushway::platform
