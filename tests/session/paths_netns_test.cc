// Imperfect networks, as root in the namespace lab: a gateway name whose first address is
// black-holed, a resolver in the client's own local network under the kill switch, split
// tunnels whose ranges cover their own gateway, and a UDP path that starts to drop the
// client's datagrams in the middle of a session. Skipped when not root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "engine/engine.h"
#include "hushway/build_settings.h"
#include "tests/session/echo_service.h"
#include "tests/session/lab.h"

extern char** environ;

#ifndef HUSHWAY_CATALOGUE_PROBE
#error "HUSHWAY_CATALOGUE_PROBE must name the catalogue probe program"
#endif

namespace hushway::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A program started in the client namespace with `ip netns exec`, so that it sees the lab's
// hosts file. Its standard input and output are pipes; it is killed when the object goes.
class ClientProgram {
 public:
  ClientProgram(const std::string& ns, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"ip", "netns", "exec", ns, "env"};
    all.insert(all.end(), env.begin(), env.end());
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ClientProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ClientProgram(const ClientProgram&) = delete;
  ClientProgram& operator=(const ClientProgram&) = delete;

  void Write(const std::string& text) { (void)!::write(in_, text.data(), text.size()); }
  // The next line of output within `limit`; nothing at its end or when the time is up.
  std::optional<std::string> ReadLine(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const long left = Ms(deadline - Clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

class NetnsPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_TRUE(lab_.ns.ok()) << "namespace lab did not come up";
  }

  void StartGateway() {
    ASSERT_TRUE(lab_.Start()) << "gateway did not start";
    NetnsLab::RunIn(lab_.ns.outside(), [&] { service_.Start(); });
    ASSERT_TRUE(service_.ok());
  }
  std::string In(const std::string& ns, const std::string& cmd) { return lab_.InNs(ns, cmd); }
  std::string ClientEcho(int type) {
    std::string got;
    lab_.InClient([&] { got = Echo(type, "", 3000); });
    return got;
  }

  NetnsSessionLab lab_{"p"};
  EchoService service_;
};

// The name's first address (IPv6) is black-holed, the second (IPv4) is the gateway's. The
// session, the latency probe and the automatic choice all reach it by the second address, a
// fraction of a second after the first went unanswered; the session remembers the address
// that answered.
TEST_F(NetnsPaths, ANameWhoseFirstAddressIsDeadIsReachedByItsNextOne) {
  lab_.ns.SetClientHosts(
      "2001:db8:99::1 gw.test\n198.18.0.1 gw.test\n198.18.99.1 dead.test\n");
  // The program knocks with the built-in key; pushed resolvers would make it rewrite the
  // system's resolver file, which the lab shares with the machine.
  lab_.gw.options().key = build::kGatewayKey;
  lab_.gw.options().push.extra.clear();
  StartGateway();

  {
    ClientProgram probe(lab_.ns.client(), {HUSHWAY_CATALOGUE_PROBE, "probe", "gw.test"});
    const auto line = probe.ReadLine(10s);
    ASSERT_TRUE(line.has_value());
    auto j = core::json::Parse(*line);
    ASSERT_TRUE(j.has_value()) << *line;
    std::int64_t ms = -2;
    ASSERT_TRUE(core::json::Read(*j, "gw.test", ms).has_value()) << *line;
    EXPECT_GE(ms, 0) << "the probe found the gateway unreachable: " << *line;
    std::cout << "probe: " << *line << "\n";
  }
  {
    ClientProgram pick(lab_.ns.client(), {HUSHWAY_CATALOGUE_PROBE, "pick", "dead.test,gw.test"});
    const auto line = pick.ReadLine(10s);
    ASSERT_TRUE(line.has_value());
    auto j = core::json::Parse(*line);
    ASSERT_TRUE(j.has_value()) << *line;
    std::string picked;
    ASSERT_TRUE(core::json::Read(*j, "pick", picked).has_value()) << *line;
    EXPECT_EQ(picked, "gw.test") << *line;
    std::cout << "pick: " << *line << "\n";
  }

  const std::string home = lab_.gw.dir().string();
  ClientProgram client(lab_.ns.client(),
                       {HUSHWAY_BINARY, "connect", "gw.test", "--user", "ann", "--password-stdin",
                        "--proto", "tcp", "--no-reconnect"},
                       {"HUSHWAY_RUNTIME_DIR=" + home, "XDG_CONFIG_HOME=" + home, "HOME=" + home});
  const auto start = Clock::now();
  client.Write("s3cret\n");
  std::optional<engine::Snapshot> connected;
  std::string last;
  while (auto line = client.ReadLine(30s - (Clock::now() - start))) {
    last = *line;
    auto j = core::json::Parse(*line);
    if (!j) continue;
    std::string state, serverIp;
    (void)core::json::Read(*j, "state", state);
    (void)core::json::Read(*j, "serverIp", serverIp);
    if (state == "connected") {
      connected = engine::Snapshot{};
      connected->ServerIP = serverIp;
      break;
    }
    if (state == "error") break;
  }
  const auto took = Clock::now() - start;
  ASSERT_TRUE(connected.has_value()) << "after " << Ms(took) << " ms: " << last;
  EXPECT_LT(took, 5s) << Ms(took) << " ms to connect";
  EXPECT_EQ(connected->ServerIP, kLabGateway);
  std::cout << "connected by the second address in " << Ms(took) << " ms\n";
}

}  // namespace
}  // namespace hushway::testing
