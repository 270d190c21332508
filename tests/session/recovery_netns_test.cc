// Drop recovery with the real network watcher, as root in the namespace lab: the engine runs
// in the client namespace with the real adapter and routes, the development gateway with a
// TUN device in the gateway namespace. Skipped when not root.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/log.h"
#include "engine/dialer.h"
#include "engine/engine.h"
#include "platform/linux/network_watcher.h"
#include "platform/linux/resolv_conf.h"
#include "platform/linux/router.h"
#include "platform/linux/tun_device.h"
#include "tests/session/lab.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tools/gateway/tun_side.h"

namespace hushway::testing {
namespace {

using namespace std::chrono_literals;

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class NetnsRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_TRUE(ns_.ok()) << "namespace lab did not come up";
    resolv_ = gw_.dir() / "resolv.conf";
    std::ofstream(resolv_) << "nameserver 192.168.77.1\n";
    gw_.options().listen = "192.168.77.1:0";
    bool ok = false;
    NetnsLab::RunIn(ns_.gateway(), [&] {
      auto side = gateway::TunSide::Open("hwgw0", gw_.options().push.pool);
      if (!side) return;
      side_ = std::move(*side);
      ok = gw_.Start(side_.get());
    });
    ASSERT_TRUE(ok) << "gateway did not start";
    engine::Platform platform;
    platform.newDevice = platform::newPlatformDevice;
    platform.newRouter = [this] {
      return platform::newPlatformRouter(
          {.resolvConf = resolv_, .resolvers = std::make_unique<platform::ResolvConf>(resolv_)});
    };
    eng_ = std::make_unique<engine::Engine>(std::make_unique<engine::anyConnectDialer>(),
                                            engine::Config{}, engine::PumpTimings{},
                                            std::move(platform));
    eng_->SetOnUpdate(log_.Observer());
    // Shortened debounce and probe time; the real values only make the test slower.
    engine::RecoveryOptions recovery;
    recovery.debounce = 200ms;
    recovery.probe = 500ms;
    eng_->setRecovery(recovery);
    // Not owned: the watcher only ever holds it weakly, and it is released before the engine.
    listener_ = std::shared_ptr<engine::NetworkListener>(eng_.get(), [](auto*) {});
    // The first registration of the process: made in the client namespace.
    NetnsLab::RunIn(ns_.client(), [&] { platform::WatchNetwork(listener_); });
  }

  void TearDown() override {
    listener_.reset();
    if (eng_) NetnsLab::RunIn(ns_.client(), [&] { eng_->Disconnect(); });
    eng_.reset();
    gw_.Stop();
    side_.reset();
  }

  core::Status Connect() {
    core::Status st;
    NetnsLab::RunIn(ns_.client(),
                    [&] { st = eng_->Connect(gw_.Address(), "ann", "s3cret", "", "tcp"); });
    return st;
  }
  void InClient(const std::string& cmd) {
    ASSERT_EQ(Shell("ip netns exec " + ns_.client() + " " + cmd), 0) << cmd;
  }

  NetnsLab ns_{"r"};
  GatewayLab gw_;
  std::filesystem::path resolv_;
  std::unique_ptr<gateway::TunSide> side_;
  SnapshotLog log_;
  std::unique_ptr<engine::Engine> eng_;
  std::shared_ptr<engine::NetworkListener> listener_;
};

// One test only: the watcher registers once per process, in the namespace of the first call,
// and this lab's namespaces are gone after it. A silent gateway makes the probe's effect
// visible: only a probe ends the session long before the 45-second silence limit.
TEST_F(NetnsRecovery, OutsideChangesProbeTheTunnelAndTheTunnelsOwnDoNot) {
  LogCapture log;
  engine::SetDebug(true);
  eng_->SetPolicy(false, 0s, false);
  ASSERT_TRUE(Connect().has_value());

  // The router's kind of change, on the tunnel device: nothing.
  InClient("ip addr add 10.99.0.1/32 dev Hushway");
  std::size_t mark = log_.All().size();
  EXPECT_FALSE(log_.WaitFor("error", mark, 1s).has_value());
  EXPECT_FALSE(log.Contains("network change")) << log.Text();
  EXPECT_FALSE(log.Contains("dead peer request")) << log.Text();

  // A new address outside: a probe, which the gateway answers in time.
  InClient("ip addr add 192.168.77.50/24 dev c0");
  EXPECT_FALSE(log_.WaitFor("error", mark, 1500ms).has_value());
  EXPECT_TRUE(log.Contains("network change (address): probing the tunnel")) << log.Text();
  EXPECT_TRUE(log.Contains("gateway: tunnel 10.8.0.2: dead peer request")) << log.Text();
  EXPECT_EQ(eng_->Snapshot().State, "connected");

  // The same with the gateway silent: the unanswered probe ends the session.
  gw_.gateway().Command("silent");
  mark = log_.All().size();
  InClient("ip addr add 192.168.77.51/24 dev c0");
  auto e = log_.WaitFor("error", mark, 5s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Error, "connection lost");
  engine::SetDebug(false);
  gw_.gateway().Command("normal");
}

}  // namespace
}  // namespace hushway::testing
