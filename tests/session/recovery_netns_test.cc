// Drop recovery with the real network watcher, as root in the namespace lab: the engine runs
// in the client namespace with the real adapter and routes, the development gateway with a
// TUN device in the gateway namespace. Skipped when not root.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/log.h"
#include "engine/engine.h"
#include "platform/linux/network_watcher.h"
#include "tests/session/lab.h"
#include "tests/support/refused_moves.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"

namespace hushway::testing {
namespace {

using namespace std::chrono_literals;

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class NetnsRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_TRUE(lab_.ns.ok()) << "namespace lab did not come up";
    ASSERT_TRUE(lab_.Start()) << "gateway did not start";
    // Shortened debounce and probe time; the real values only make the test slower.
    engine::RecoveryOptions recovery;
    recovery.debounce = 200ms;
    recovery.probe = 500ms;
    EngineTestPeer(*lab_.eng).SetRecovery(recovery);
    // Not owned: the watcher only ever holds it weakly, and it is released before the engine.
    listener_ = std::shared_ptr<engine::NetworkListener>(lab_.eng.get(), [](auto*) {});
    // The first registration of the process: made in the client namespace.
    lab_.InClient([&] { platform::WatchNetwork(listener_); });
  }

  void TearDown() override { listener_.reset(); }

  void InClient(const std::string& cmd) {
    ASSERT_EQ(Shell("ip netns exec " + lab_.ns.client() + " " + cmd), 0) << cmd;
  }

  NetnsSessionLab lab_{"r"};
  std::shared_ptr<engine::NetworkListener> listener_;
};

// One test only: the watcher registers once per process, in the namespace of the first call,
// and this lab's namespaces are gone after it. A silent gateway makes the probe's effect
// visible: only a probe ends the session long before the 45-second silence limit.
TEST_F(NetnsRecovery, OutsideChangesProbeTheTunnelAndTheTunnelsOwnDoNot) {
  LogCapture log;
  lab_.eng->SetDebug(true);
  lab_.eng->SetPolicy(false, 0s, false);
  ASSERT_TRUE(lab_.Connect().has_value());

  // The router's kind of change, on the tunnel device: nothing.
  InClient("ip addr add 10.99.0.1/32 dev Hushway");
  std::size_t mark = lab_.log.All().size();
  EXPECT_FALSE(lab_.log.WaitFor("error", mark, 1s).has_value());
  EXPECT_FALSE(log.Contains("network change")) << log.Text();
  EXPECT_FALSE(log.Contains("dead peer request")) << log.Text();

  // A new address outside: a probe, which the gateway answers in time.
  InClient("ip addr add 192.168.77.50/24 dev c0");
  EXPECT_FALSE(lab_.log.WaitFor("error", mark, 1500ms).has_value());
  EXPECT_TRUE(log.Contains("network change (address): probing the tunnel")) << log.Text();
  EXPECT_TRUE(log.Contains("gateway: tunnel 10.8.0.2: dead peer request")) << log.Text();
  EXPECT_EQ(lab_.eng->Snapshot().State, "connected");

  // The same with the gateway silent: the unanswered probe ends the session.
  lab_.gw.gateway().Command("silent");
  mark = lab_.log.All().size();
  InClient("ip addr add 192.168.77.51/24 dev c0");
  auto e = lab_.log.WaitFor("error", mark, 5s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Error, "connection lost");
  lab_.eng->SetDebug(false);
  lab_.gw.gateway().Command("normal");
}

}  // namespace
}  // namespace hushway::testing
