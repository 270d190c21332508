// The control server when the system gives no more threads: a connection whose task cannot
// start is closed and forgotten, and serving goes on. The shortage is real: the server runs in
// a child process that, once one connection is served, moves into a pids cgroup whose limit
// is the number of tasks it has then, and is lifted again afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/control_service.h"
#include "tests/support/line_peer.h"
#include "tests/support/pipe_listener.h"

namespace hushway::tunnelrpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

bool WriteTo(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// A new pids cgroup (version 1 or 2); empty when this system has none to make.
fs::path MakePidsGroup() {
  const std::string name = "hushway-threads-" + std::to_string(::getpid());
  fs::path parent = "/sys/fs/cgroup/pids";
  if (!fs::exists(parent / "cgroup.procs")) {
    parent = "/sys/fs/cgroup";
    std::ifstream controllers(parent / "cgroup.controllers");
    std::string all((std::istreambuf_iterator<char>(controllers)), {});
    if (all.find("pids") == std::string::npos) return {};
    (void)WriteTo(parent / "cgroup.subtree_control", "+pids");
  }
  const fs::path group = parent / name;
  std::error_code ec;
  if (!fs::create_directory(group, ec) || !fs::exists(group / "pids.max")) return {};
  return group;
}

// The child's part: 0 when every step went as it should, otherwise the number of the step
// that did not.
int ServeWithoutThreads(const fs::path& group) {
  testing::ControlService<testing::PipeListener> h(
      std::make_unique<testing::PipeListener>(),
      [](Server& s, testing::FakeControl&) { s.MaxConnections = 2; });
  {
    testing::LinePeer served(h.listener->Dial());
    if (!served.Next(5s)) return 1;
    // From here on the system gives this process no thread more than it has.
    if (!WriteTo(group / "pids.max", std::to_string(Threads())) ||
        !WriteTo(group / "cgroup.procs", std::to_string(::getpid()))) {
      return 2;
    }
    testing::LinePeer starved(h.listener->Dial());
    auto nothing = starved.Next(5s);
    if (nothing || !nothing.error().Is(core::ErrorKind::kEndOfStream)) return 3;
    if (!WriteTo(group / "pids.max", "max")) return 4;
  }
  // With threads again, and the served connection gone, two connections are served: the
  // starved one, had it been kept, would count against the two allowed.
  for (int i = 0; i < 500 && h.server.Attached() > 0; ++i) std::this_thread::sleep_for(10ms);
  testing::LinePeer first(h.listener->Dial()), second(h.listener->Dial());
  if (!first.Next(5s) || !second.Next(5s)) return 5;
  second.Send(R"({"id":1,"m":"Renew"})");
  if (second.Next(5s).value_or("") != R"({"id":1})") return 6;
  return 0;
}

TEST(ServerThreads, AConnectionWhoseTaskCannotStartIsClosedAndForgotten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a cgroup";
  const fs::path group = MakePidsGroup();
  if (group.empty()) GTEST_SKIP() << "this system has no pids cgroup to make";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(ServeWithoutThreads(group));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::rmdir(group.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that went wrong";
}

}  // namespace
}  // namespace hushway::tunnelrpc
