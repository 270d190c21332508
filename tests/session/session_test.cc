// Whole sessions against the development gateway on loopback: the real dialer, TLS, login,
// negotiation and packet pump, with a recording adapter and router in place of the system's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/log.h"
#include "engine/dialer.h"
#include "engine/engine.h"
#include "engine/net/ip_checksum.h"
#include "tests/session/lab.h"
#include "tests/support/refused_moves.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_device.h"
#include "tools/gateway/responder.h"

namespace hushway::testing {
namespace {

using engine::Snapshot;

// Records what the engine asks of the router, in order; the firewall can be made to fail, and
// Configure, Teardown and EnableFirewall wait at gates.
class RecordingRouter final : public engine::Router,
                              public engine::dnsSetter,
                              public engine::firewaller {
 public:
  struct Calls {
    int configure = 0, teardown = 0, enable = 0;
    std::vector<core::IPAddr> configured;  // resolvers given to Configure
    std::vector<std::vector<core::IPAddr>> setDNS;
    std::vector<core::IPAddr> enabledFor;  // resolvers of the last EnableFirewall
    bool allowLAN = true;                  // of the last EnableFirewall
    std::vector<std::string> order;        // "configure", "teardown", "enable", ... as called
    int failEnableFrom = 0;  // EnableFirewall fails from this call on (1: the first); 0: never
  };
  struct Gates {
    std::shared_ptr<Gate> configure = std::make_shared<Gate>();
    std::shared_ptr<Gate> teardown = std::make_shared<Gate>();
    std::shared_ptr<Gate> enable = std::make_shared<Gate>();
  };
  // Everything but the flag is shared with the fixture. The engine owns the router and may destroy
  // it at the end of a session, and the record has to outlive that.
  RecordingRouter(std::shared_ptr<std::mutex> mu, std::shared_ptr<Calls> calls, Gates gates,
                  bool failFirewall)
      : mu_(std::move(mu)),
        calls_(std::move(calls)),
        gates_(std::move(gates)),
        failFirewall_(failFirewall) {}

  core::Status Configure(engine::Device&, const engine::TunnelConfig&,
                         const std::vector<core::IPAddr>& resolvers,
                         std::optional<core::IPAddr>) override {
    gates_.configure->Pass();
    std::lock_guard lock(*mu_);
    ++calls_->configure;
    calls_->configured = resolvers;
    calls_->order.push_back("configure");
    return {};
  }
  core::Status Teardown() override {
    gates_.teardown->Pass();
    std::lock_guard lock(*mu_);
    ++calls_->teardown;
    calls_->order.push_back("teardown");
    return {};
  }
  core::Status SetDNS(const std::vector<core::IPAddr>& r) override {
    std::lock_guard lock(*mu_);
    calls_->setDNS.push_back(r);
    return {};
  }
  core::Status EnableFirewall(const engine::FilterPolicy& policy) override {
    gates_.enable->Pass();
    std::lock_guard lock(*mu_);
    ++calls_->enable;
    calls_->order.push_back("enable");
    if (failFirewall_) return core::Fail("split-tunnel session: firewall not used");
    if (calls_->failEnableFrom > 0 && calls_->enable >= calls_->failEnableFrom) {
      return core::Fail("nftables: Could not process rule: No buffer space available");
    }
    calls_->enabledFor = policy.resolvers;
    calls_->allowLAN = policy.allowLAN;
    return {};
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<Calls> calls_;
  Gates gates_;
  bool failFirewall_;
};

// Shared setup for the sessions: one gateway for each test, an engine built by MakeEngine, and
// gates that stop the dial, the first adapter or a router call at a chosen moment. What the
// adapters and routers do is collected under one mutex, because it happens on the engine's threads
// and on the tests' own.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lab_.Start()) << "gateway did not start"; }

  // The firewall choice is fixed for the engine's lifetime: each router it makes behaves the same.
  void MakeEngine(bool failFirewall = false) {
    engine::Platform platform;
    platform.newDevice = [this](const std::string& name,
                                std::int64_t) -> core::Result<std::unique_ptr<engine::Device>> {
      // Only the first adapter waits at the gate: a later attempt goes past a held one.
      if (deviceCalls_++ == 0) deviceGate_->Pass();
      // Locked after the gate, so a test can take the mutex while the first adapter is held. The
      // failure flag is read only now, so a value set during the hold still counts.
      std::lock_guard lock(*mu_);
      // Returns before the count, so a failed attempt is not an adapter made.
      if (failDevice_) return core::Fail("Unable to create Wintun adapter");
      ++devicesMade_;
      // The callback takes the mutex itself, and the mutex is not recursive: an adapter must not
      // be closed by code that already holds it.
      auto d = std::make_unique<RecordingDevice>(name, [this] {
        std::lock_guard lock(*mu_);
        ++devicesClosed_;
      });
      // Points at the latest adapter made. An older attempt that gets here late would replace the
      // newer session's pointer.
      device_ = d.get();
      return d;
    };
    platform.newRouter = [this, failFirewall]() -> std::unique_ptr<engine::Router> {
      // All routers share one record, so counts run on over sessions: two sessions brought up and
      // ended give two teardowns.
      return std::make_unique<RecordingRouter>(mu_, calls_, gates_, failFirewall);
    };
    engine::PumpTimings timings;
    // Frequent statistics give tests that wait for a fresh snapshot or a changed counter something
    // to see soon.
    timings.statsTick = std::chrono::milliseconds(50);
    eng_ = std::make_unique<engine::Engine>(std::make_unique<GateDialer>(dialGate_),
                                            engine::Config{}, timings, std::move(platform));
    // Installed before any Connect, so the log also has the first "connecting".
    eng_->SetOnUpdate(log_.Observer());
  }

  void TearDown() override {
    if (eng_) eng_->Disconnect();
    eng_.reset();
  }

  std::string Server() { return lab_.Address(); }
  core::Status Connect(const std::string& user = "ann", const std::string& pass = "s3cret") {
    return eng_->Connect(Server(), user, pass, "free", "tcp");
  }
  // Returns a copy made under the lock. Two calls in one test may see different moments, so a test
  // that compares several fields of a moving record should keep one copy.
  RecordingRouter::Calls Calls() {
    std::lock_guard lock(*mu_);
    return *calls_;
  }
  int DevicesMade() {
    std::lock_guard lock(*mu_);
    return devicesMade_;
  }
  int DevicesClosed() {
    std::lock_guard lock(*mu_);
    return devicesClosed_;
  }

  // A UDP packet from the tunnel address to the responder's echo.
  static std::vector<std::uint8_t> UdpProbe(const std::string& from) {
    // The parse result is used unchecked: the argument has to be a valid IPv4 address, such as the
    // one in a connected session's snapshot.
    const auto src = core::IPAddr::Parse(from)->V4Bytes();
    std::vector<std::uint8_t> p = {
        0x45, 0, 0, 32, 0,    1,    0, 0, 64, 17, 0, 0, src[0], src[1], src[2], src[3],
        192,  0, 2, 9,  0x9c, 0x40, 0, 7, 0,  12, 0, 0, 'e',    'c',    'h',    'o'};
    // Computed over the 20 header bytes while the two checksum bytes are still zero, as the IPv4
    // rule asks, then stored high byte first: 0x1234 becomes 0x12, 0x34.
    const std::uint16_t sum = net::Checksum(std::span(p).first(20));
    p[10] = sum >> 8;
    p[11] = sum & 0xff;
    return p;
  }

  GatewayLab lab_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<RecordingRouter::Calls> calls_ = std::make_shared<RecordingRouter::Calls>();
  std::shared_ptr<Gate> dialGate_ = std::make_shared<Gate>();
  std::shared_ptr<Gate> deviceGate_ = std::make_shared<Gate>();
  RecordingRouter::Gates gates_;
  // Another handle on the Configure gate. It is initialised from gates_, so it has to stay
  // declared after it.
  std::shared_ptr<Gate> routeGate_ = gates_.configure;
  bool failDevice_ = false;            // guarded by mu_
  // Atomic because it is counted before the mutex is taken. It is not reset, so just the first
  // adapter of a test can be held.
  std::atomic<int> deviceCalls_{0};
  RecordingDevice* device_ = nullptr;  // guarded by mu_ while made; owned by the engine, which
                                       // may destroy it once the session is torn down
  int devicesMade_ = 0;                // guarded by mu_
  int devicesClosed_ = 0;              // guarded by mu_
  SnapshotLog log_;
  // Declared last and so destroyed first: its factories and observer use the members above.
  std::unique_ptr<engine::Engine> eng_;
};

TEST_F(SessionTest, ConnectCarriesPacketsAndDisconnectRemovesEverything) {
  MakeEngine();
  ASSERT_TRUE(Connect().has_value());
  const Snapshot s = eng_->Snapshot();
  EXPECT_EQ(s.State, "connected");
  EXPECT_EQ(s.AssignedIP, "10.8.0.2");
  EXPECT_EQ(s.ServerIP, "127.0.0.1");
  EXPECT_EQ(s.Protocol, "TCP");
  EXPECT_EQ(s.Tier, "plus");  // the gateway's word replaces the application's
  EXPECT_EQ(s.Firewall, "full");
  EXPECT_EQ(s.AdBlock, "");
  EXPECT_EQ(EngineTestPeer(*eng_).Creds().dialAddr, Server());
  EXPECT_EQ(log_.All().front().State, "connecting");
  // The pushed resolver went to both the routes and the filter set.
  const auto pushed = std::vector{*core::IPAddr::Parse("10.8.0.1")};
  EXPECT_EQ(Calls().configured, pushed);
  EXPECT_EQ(Calls().enabledFor, pushed);

  device_->Inject(UdpProbe(s.AssignedIP));
  ASSERT_TRUE(device_->WaitWriteCalls(1));
  const auto back = device_->Written().front();
  EXPECT_EQ(std::vector(back.end() - 4, back.end()),
            (std::vector<std::uint8_t>{'e', 'c', 'h', 'o'}));

  eng_->Disconnect();
  EXPECT_EQ(eng_->Snapshot().State, "disconnected");
  EXPECT_EQ(Calls().teardown, 1);
  EXPECT_EQ(DevicesClosed(), 1);  // the adapter is gone, not merely unused
  EXPECT_EQ(eng_->Snapshot().Firewall, "");
}

TEST_F(SessionTest, RefusedLoginIsAnErrorWithReasonAndNoAdapter) {
  MakeEngine();
  // Both cases use one engine. The second also shows that Connect works from "error" and that the
  // first refusal's reason does not stay behind.
  const struct {
    std::string user, pass, reason;
  } cases[] = {{"ann", "wrong", "login_rejected"}, {"old", "pw", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto st = Connect(c.user, c.pass);
    ASSERT_FALSE(st.has_value());
    const Snapshot s = eng_->Snapshot();
    EXPECT_EQ(s.State, "error");
    EXPECT_EQ(s.Reason, c.reason);
    EXPECT_EQ(s.Error, st.error().text());
  }
  // Checked after both refusals: the login has to succeed before an adapter or a route is made.
  EXPECT_EQ(DevicesMade(), 0);
  EXPECT_EQ(Calls().configure, 0);
}

TEST_F(SessionTest, UnreachableGatewayHasOneText) {
  MakeEngine();
  // Read while the gateway still runs, since it is stopped before the dial.
  const std::string server = Server();
  lab_.Stop();  // nothing listens on the port any more
  auto st = eng_->Connect(server, "ann", "s3cret", "", "tcp");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "can't reach the server");
  EXPECT_EQ(eng_->Snapshot().Error, "can't reach the server");
}

TEST_F(SessionTest, DisconnectDuringTheDialCancelsWithoutAdapter) {
  MakeEngine();
  dialGate_->Hold(true);
  core::Status result;
  // Connect blocks at the gate, so it runs on its own thread. The result is read after the join
  // and not before.
  std::thread connect([&] { result = Connect(); });
  ASSERT_TRUE(dialGate_->AwaitHeld(1));
  // Meanwhile a second Connect is refused with the state's name.
  auto again = Connect();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "already connecting");

  // Returns while the dial is still held. The attempt learns of it when the dial ends, and then
  // has to report "cancelled" without making an adapter.
  eng_->Disconnect();
  dialGate_->Hold(false);
  connect.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "cancelled");
  EXPECT_EQ(eng_->Snapshot().State, "disconnected");
  // The last snapshot published as well as the current state: the cancelled attempt must not
  // publish an "error" after the Disconnect.
  EXPECT_EQ(log_.All().back().State, "disconnected");
  EXPECT_EQ(DevicesMade(), 0);
}

TEST_F(SessionTest, DisconnectAfterTheAdapterIsMadeCancelsAndRemovesIt) {
  LogCapture log;
  MakeEngine();
  // Stops the attempt inside Configure, when the adapter exists but the session is not yet
  // "connected".
  routeGate_->Hold(true);
  core::Status result;
  std::thread connect([&] { result = Connect(); });
  ASSERT_TRUE(routeGate_->AwaitHeld(1));
  eng_->Disconnect();
  routeGate_->Hold(false);
  connect.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "cancelled");
  EXPECT_EQ(DevicesMade(), 1);
  EXPECT_EQ(Calls().teardown, 1);  // what this attempt built is gone again
  EXPECT_EQ(DevicesClosed(), 1);
  EXPECT_EQ(eng_->Snapshot().State, "disconnected");
  EXPECT_EQ(log_.All().back().State, "disconnected");
  EXPECT_EQ(log_.Count("connected"), 0u);
  EXPECT_EQ(Calls().enable, 0) << "a cancelled attempt touched the filters";
  // The gateway was told the tunnel is not wanted (its own thread logs that).
  const auto told = [&] { return log.Contains("gateway: client 10.8.0.2 disconnected"); };
  // The line comes from another thread with no event to wait on, so this polls: 100 rounds of 50
  // ms, about five seconds at most.
  for (int i = 0; i < 100 && !told(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(told()) << log.Text();
}

TEST_F(SessionTest, TwoDisconnectsAtOnceTearDownOnceAndBothPublish) {
  MakeEngine();
  ASSERT_TRUE(Connect().has_value());
  // A baseline, so that just the snapshots of the two calls are counted.
  const std::size_t before = log_.Count("disconnected");
  std::thread a([&] { eng_->Disconnect(); });
  std::thread b([&] { eng_->Disconnect(); });
  a.join();
  b.join();
  EXPECT_EQ(Calls().teardown, 1);
  // The call that finds nothing left to tear down still publishes its state.
  EXPECT_EQ(log_.Count("disconnected") - before, 2u);
}

// Two drop reports with reconnect off start two drop handlers; a new session asked for
// meanwhile starts only once the old teardown is over, and is then entirely its own.
TEST_F(SessionTest, ANewSessionNeverOverlapsTheTeardownOfTheOldOne) {
  MakeEngine();
  eng_->SetPolicy(false, std::chrono::seconds(0), false);
  ASSERT_TRUE(Connect().has_value());
  gates_.teardown->Hold(true);
  EngineTestPeer(*eng_).Drop("tunnel write");
  EngineTestPeer(*eng_).Drop("connection lost");
  ASSERT_TRUE(gates_.teardown->AwaitHeld(1));
  std::atomic<bool> started{false};
  core::Status result;
  std::thread next([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((result = Connect()).has_value() == false &&
           result.error().text() == "already connected" &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    started = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(started) << "a session was set up while the old one was being torn down";
  gates_.teardown->Hold(false);
  next.join();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(Calls().teardown, 1);
  EXPECT_EQ(eng_->Snapshot().State, "connected");
  eng_->Disconnect();
  EXPECT_EQ(Calls().teardown, 2);
  EXPECT_EQ(DevicesClosed(), 2);
  EXPECT_EQ(eng_->Snapshot().State, "disconnected");
}

// A filter rebuild that races Disconnect must not reach the router after its teardown, and the
// ended session reports no filter set.
TEST_F(SessionTest, AFilterRebuildRacingDisconnectLeavesNoFiltersBehind) {
  MakeEngine();
  ASSERT_TRUE(Connect().has_value());
  gates_.enable->Hold(true);
  std::thread lan([&] { eng_->SetAllowLAN(false); });
  ASSERT_TRUE(gates_.enable->AwaitHeld(1));
  std::thread disconnect([&] { eng_->Disconnect(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gates_.enable->Hold(false);
  lan.join();
  disconnect.join();
  const auto order = Calls().order;
  const auto teardown = std::find(order.begin(), order.end(), "teardown");
  ASSERT_NE(teardown, order.end());
  EXPECT_EQ(std::find(teardown, order.end(), "enable"), order.end())
      << "filters installed after the teardown";
  EXPECT_EQ(eng_->Snapshot().Firewall, "");
  EXPECT_EQ(eng_->Snapshot().State, "disconnected");
  eng_->SetAllowLAN(true);
}

TEST_F(SessionTest, ADisconnectWhileTheAdapterIsMadeEndsDisconnectedEvenWhenMakingItFails) {
  MakeEngine();
  deviceGate_->Hold(true);
  {
    std::lock_guard lock(*mu_);
    // The adapter is already being held, or will be, and the flag is read after the gate, so the
    // failure comes after the Disconnect.
    failDevice_ = true;
  }
  core::Status result;
  std::thread connect([&] { result = Connect(); });
  ASSERT_TRUE(deviceGate_->AwaitHeld(1));
  eng_->Disconnect();
  deviceGate_->Hold(false);
  connect.join();
  ASSERT_FALSE(result.has_value());
  // The failed adapter would by itself lead to "error"; the user's Disconnect came first and has
  // to win.
  EXPECT_EQ(eng_->Snapshot().State, "disconnected");
  EXPECT_EQ(log_.All().back().State, "disconnected");
}

// An attempt that a Disconnect and a newer Connect overtook while its adapter was being made
// writes nothing of the newer session's: not its counters, resolvers or dial address.
TEST_F(SessionTest, AnOvertakenAttemptLeavesTheNewerSessionAlone) {
  MakeEngine();
  deviceGate_->Hold(true);
  core::Status first;
  std::thread older([&] { first = Connect(); });
  ASSERT_TRUE(deviceGate_->AwaitHeld(1));
  eng_->Disconnect();
  eng_->SetBlockAds(true);  // the newer session's choice: the filtered resolvers
  ASSERT_TRUE(Connect().has_value());
  RecordingDevice* newer = nullptr;
  {
    std::lock_guard lock(*mu_);
    newer = device_;
  }
  newer->Inject(UdpProbe(eng_->Snapshot().AssignedIP));
  ASSERT_TRUE(newer->WaitWriteCalls(1));
  ASSERT_TRUE(log_.WaitFor([](const Snapshot& s) { return s.RxBytes > 0; }, 0,
                           std::chrono::milliseconds(5000)));
  const Snapshot before = eng_->Snapshot();
  eng_->SetBlockAds(false);  // a later value the older attempt would have recorded instead
  eng_->SetBlockAds(true);
  deviceGate_->Hold(false);
  older.join();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "cancelled");
  const std::size_t mark = log_.All().size();
  const auto tick = log_.WaitFor([](const Snapshot&) { return true; }, mark + 1,
                                 std::chrono::milliseconds(5000));
  ASSERT_TRUE(tick.has_value());
  EXPECT_GE(tick->RxBytes, before.RxBytes) << "the older attempt reset the counters";
  EXPECT_EQ(tick->AdBlock, "on");
  EXPECT_EQ(EngineTestPeer(*eng_).Creds().dialAddr, Server());
  EXPECT_EQ(tick->State, "connected");
}

// A session brought up with a resumed token (no password) keeps that token for its
// reconnects, exactly as a login's token.
TEST_F(SessionTest, ASessionResumedWithATokenReconnectsWithIt) {
  MakeEngine();
  ASSERT_TRUE(Connect().has_value());
  const std::string token = EngineTestPeer(*eng_).LastToken();
  eng_->Disconnect();
  eng_->SetPolicy(true, std::chrono::seconds(0), false);
  eng_->SetResumeToken(token);
  ASSERT_TRUE(Connect("ann", "").has_value());
  EXPECT_EQ(EngineTestPeer(*eng_).LastToken(), token);
  const std::size_t mark = log_.All().size();
  lab_.gateway().Command("drop");
  const auto back = log_.Reconnected(mark);
  ASSERT_TRUE(back.has_value()) << eng_->Snapshot().Error;
  EXPECT_EQ(back->Reason, "");
}

TEST_F(SessionTest, ANetworkChangeWhileConnectingProbesTheSessionOnceItIsUp) {
  LogCapture log;
  MakeEngine();
  eng_->SetDebug(true);
  engine::RecoveryOptions recovery;
  recovery.debounce = std::chrono::milliseconds(20);
  EngineTestPeer(*eng_).SetRecovery(recovery);
  dialGate_->Hold(true);
  core::Status result;
  std::thread connect([&] { result = Connect(); });
  ASSERT_TRUE(dialGate_->AwaitHeld(1));
  eng_->NetworkChanged("address");
  const auto waited = [&] { return log.Contains("network change (address): probing once"); };
  for (int i = 0; i < 500 && !waited(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(waited()) << log.Text();
  dialGate_->Hold(false);
  connect.join();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_TRUE(log.Contains("network change (address): probing the tunnel")) << log.Text();
  eng_->SetDebug(false);
}

TEST_F(SessionTest, SecondSessionAfterTeardownWorks) {
  MakeEngine();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Connect().has_value());
    // The factory has replaced the pointer by now, so each round uses its own adapter and its own
    // write count.
    device_->Inject(UdpProbe(eng_->Snapshot().AssignedIP));
    EXPECT_TRUE(device_->WaitWriteCalls(1));
    eng_->Disconnect();
  }
  EXPECT_EQ(DevicesMade(), 2);
  EXPECT_EQ(Calls().teardown, 2);
}

TEST_F(SessionTest, ConnectFromAHeldSessionRemovesTheHoldFirst) {
  MakeEngine();
  ASSERT_TRUE(Connect().has_value());
  // What a drop with the kill switch and no reconnect leaves: adapter, router and filters
  // kept, the state "error" with Blocking.
  eng_->SetPolicy(false, std::chrono::seconds(0), true);
  const std::size_t mark = log_.All().size();
  lab_.gateway().Command("drop");
  auto held = log_.WaitFor("error", mark);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->Blocking);
  EXPECT_EQ(Calls().teardown, 0);
  ASSERT_TRUE(Connect().has_value());
  EXPECT_EQ(Calls().teardown, 1);
  EXPECT_EQ(DevicesMade(), 2);
  EXPECT_FALSE(eng_->Snapshot().Blocking);
  EXPECT_EQ(eng_->Snapshot().State, "connected");
  // The hold's teardown came before the new session's "connecting".
  const auto all = log_.All();
  const auto connecting = std::find_if(all.begin() + mark, all.end(),
                                       [](const Snapshot& s) { return s.State == "connecting"; });
  ASSERT_NE(connecting, all.end());
  EXPECT_FALSE(connecting->Blocking);
}

TEST_F(SessionTest, BlockAdsWhileConnectedSwitchesResolversAtOnce) {
  MakeEngine();
  ASSERT_TRUE(Connect().has_value());
  const auto filtered = std::vector{*core::IPAddr::Parse("10.8.0.53")};
  const int enables = Calls().enable;
  const std::size_t published = log_.All().size();

  eng_->SetBlockAds(true);
  EXPECT_EQ(eng_->Snapshot().AdBlock, "on");
  EXPECT_EQ(Calls().setDNS.back(), filtered);
  EXPECT_EQ(Calls().enabledFor, filtered);
  EXPECT_EQ(Calls().enable, enables + 1);
  EXPECT_EQ(EngineTestPeer(*eng_).FirewallDNS(), filtered);
  EXPECT_GT(log_.All().size(), published);

  // The same value again touches nothing but still publishes.
  const std::size_t again = log_.All().size();
  eng_->SetBlockAds(true);
  EXPECT_EQ(Calls().enable, enables + 1);
  EXPECT_GT(log_.All().size(), again);
}

TEST_F(SessionTest, AllowLANRebuildsTheFilterSetOnlyWhenInForce) {
  // When the router refuses the firewall the session runs as "basic", with no filter set in force,
  // so changing the LAN setting has nothing to rebuild.
  const struct {
    bool failFirewall;
    int rebuilds;
  } cases[] = {{false, 1}, {true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failFirewall);
    *calls_ = {};
    MakeEngine(c.failFirewall);
    ASSERT_TRUE(Connect().has_value());
    EXPECT_EQ(eng_->Snapshot().Firewall, c.failFirewall ? "basic" : "full");
    // Refused attempts are counted as well, so Connect adds to the count in both cases and the
    // difference is what tells.
    const int enables = Calls().enable;
    eng_->SetAllowLAN(false);
    EXPECT_EQ(Calls().enable - enables, c.rebuilds);
    // The flag is recorded by a successful EnableFirewall, so it says something just where a
    // rebuild happened.
    if (c.rebuilds) {
      EXPECT_FALSE(Calls().allowLAN);
    }
    eng_->Disconnect();
    eng_->SetAllowLAN(true);
  }
}

// A rebuild that fails leaves the filter set in force as it was (it is replaced in one step or
// not at all), and the snapshot goes on saying so.
TEST_F(SessionTest, AFailedRebuildReportsTheFilterSetThatStaysInForce) {
  MakeEngine();
  ASSERT_TRUE(Connect().has_value());
  ASSERT_EQ(eng_->Snapshot().Firewall, "full");
  {
    std::lock_guard lock(*mu_);
    calls_->failEnableFrom = calls_->enable + 1;
  }
  const int enables = Calls().enable;
  eng_->SetAllowLAN(false);
  eng_->SetBlockAds(true);
  EXPECT_EQ(Calls().enable - enables, 2) << "both changes tried a rebuild";
  EXPECT_EQ(eng_->Snapshot().Firewall, "full");
  EXPECT_EQ(log_.All().back().Firewall, "full");
}

TEST_F(SessionTest, HostNameIsPinnedToTheAddressThatAnswered) {
  MakeEngine();
  const std::string port = Server().substr(Server().rfind(':') + 1);
  ASSERT_TRUE(eng_->Connect("localhost:" + port, "ann", "s3cret", "", "tcp").has_value());
  EXPECT_EQ(EngineTestPeer(*eng_).Creds().host, "localhost:" + port);
  EXPECT_EQ(EngineTestPeer(*eng_).Creds().dialAddr, "127.0.0.1:" + port);
}

TEST_F(SessionTest, ResumeTokenIsTriedFirstAndLoginIsTheFallback) {
  MakeEngine();
  ASSERT_TRUE(Connect().has_value());
  const std::string token = EngineTestPeer(*eng_).LastToken();
  ASSERT_FALSE(token.empty());
  eng_->Disconnect();
  const struct {
    std::string token, pass;
    bool connects;
  } cases[] = {
      // A token the gateway knows needs no password at all.
      {token, "wrong", true},
      // One it refuses falls back to logging in, which then decides.
      {"not-a-session", "s3cret", true},
      {"not-a-session", "wrong", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + "/" + c.pass);
    eng_->SetResumeToken(c.token);
    EXPECT_EQ(Connect("ann", c.pass).has_value(), c.connects);
    eng_->Disconnect();
  }
}

}  // namespace
}  // namespace hushway::testing
