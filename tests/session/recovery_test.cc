// Drop recovery against the development gateway on loopback: the real dialer, TLS, login and
// pump, the gateway's fault switches, and a recording adapter and router.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "engine/dialer.h"
#include "engine/engine.h"
#include "tests/session/lab.h"
#include "tests/support/refused_moves.h"
#include "tests/support/recording_device.h"

namespace hushway::testing {
namespace {

using namespace std::chrono_literals;

// The counters are shared with the fixture because the engine owns each router and may destroy it
// before the test looks. Routers made by later engines add to the same counts, so a test that
// loops over engines has to zero them between rounds.
class CountingRouter final : public engine::Router {
 public:
  explicit CountingRouter(std::shared_ptr<std::atomic<int>> configures,
                          std::shared_ptr<std::atomic<int>> teardowns)
      : configures_(std::move(configures)), teardowns_(std::move(teardowns)) {}
  core::Status Configure(engine::Device&, const engine::TunnelConfig&,
                         const std::vector<core::IPAddr>&, std::optional<core::IPAddr>) override {
    ++*configures_;
    return {};
  }
  core::Status Teardown() override {
    ++*teardowns_;
    return {};
  }

 private:
  std::shared_ptr<std::atomic<int>> configures_, teardowns_;
};

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lab_.Start()) << "gateway did not start"; }
  void TearDown() override {
    // A failed ASSERT can leave a test while the gate is held. Opening it first lets a waiting
    // dial finish before the engine is disconnected and destroyed.
    dialGate_->Hold(false);
    if (eng_) eng_->Disconnect();
    eng_.reset();
  }

  void MakeEngine(bool reconnect, bool killSwitch) {
    engine::Platform platform;
    platform.newDevice = [](const std::string& name, std::int64_t) {
      return core::Result<std::unique_ptr<engine::Device>>(std::make_unique<RecordingDevice>(name));
    };
    platform.newRouter = [this]() -> std::unique_ptr<engine::Router> {
      return std::make_unique<CountingRouter>(configures_, teardowns_);
    };
    engine::PumpTimings timings;
    timings.statsTick = 50ms;
    timings.silence = 1s;  // the gateway going silent is seen within a second
    eng_ = std::make_unique<engine::Engine>(std::make_unique<GateDialer>(dialGate_), engine::Config{},
                                            timings, std::move(platform));
    eng_->SetOnUpdate(log_.Observer());
    eng_->SetPolicy(reconnect, 60s, killSwitch);
    // Attempts at once: the schedule itself is tested on a driven clock.
    EngineTestPeer(*eng_).SetRecovery({.jitter = [](core::Duration) { return core::Duration::zero(); }});
  }
  core::Status Connect() { return eng_->Connect(lab_.Address(), "ann", "s3cret", "free", "tcp"); }
  GatewayLab lab_;
  std::shared_ptr<std::atomic<int>> configures_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> teardowns_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Gate> dialGate_ = std::make_shared<Gate>();
  SnapshotLog log_;
  std::unique_ptr<engine::Engine> eng_;
};

// Each fault gets its own engine. "silent" leaves the loss to be noticed by the one-second silence
// limit set in MakeEngine.
TEST_F(RecoveryTest, DroppedStreamsComeBackConnectedOnTheSameRoutes) {
  for (const char* fault : {"drop", "silent"}) {
    SCOPED_TRACE(fault);
    MakeEngine(true, false);
    ASSERT_TRUE(Connect().has_value());
    const std::string address = eng_->Snapshot().AssignedIP;
    // The mark is taken before the fault is switched on, so the wait sees just what was published
    // afterwards and cannot miss a quick "reconnecting".
    const std::size_t mark = log_.All().size();
    lab_.gateway().Command(fault);
    auto r = log_.WaitFor("reconnecting", mark);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Error, "connection lost");
    // Lifted only after "reconnecting" was seen: a silence ended sooner could stay below the limit
    // and never count as a drop.
    lab_.gateway().Command("normal");
    ASSERT_TRUE(log_.Reconnected(mark).has_value());
    const auto s = eng_->Snapshot();
    EXPECT_EQ(s.State, "connected");
    EXPECT_EQ(s.Error, "");
    EXPECT_EQ(s.Reason, "");
    EXPECT_EQ(s.AssignedIP, address);  // resumed: the same address, so no new routes
    // The one call is from Connect itself. The reconnect adds none, and no teardown happens on the
    // way.
    EXPECT_EQ(configures_->load(), 1);
    EXPECT_EQ(teardowns_->load(), 0);
    eng_->Disconnect();
    eng_.reset();
    // Cleared after Disconnect, because ending the session tears the routes down and would leave a
    // count of 1 for the next fault.
    configures_->store(0);
    teardowns_->store(0);
  }
}

TEST_F(RecoveryTest, ANewAddressAfterADropReconfiguresTheRoutes) {
  MakeEngine(true, false);
  ASSERT_TRUE(Connect().has_value());
  const std::string address = eng_->Snapshot().AssignedIP;
  const std::size_t mark = log_.All().size();
  // Ordered before the drop: attempts start at once here, so the other way round the session could
  // be back on its old address before the switch took effect.
  lab_.gateway().Command("renumber");
  lab_.gateway().Command("drop");
  ASSERT_TRUE(log_.Reconnected(mark).has_value());
  const auto s = eng_->Snapshot();
  EXPECT_NE(s.AssignedIP, address);
  // One call from Connect and one for the new address.
  EXPECT_EQ(configures_->load(), 2);
  EXPECT_EQ(teardowns_->load(), 0);  // reconfigured in place, the session never went down
}

// Reconnect is off, so each drop goes straight to "error". The kill switch then decides whether
// the routes are removed or kept to block traffic, and its text replaces the server's own.
TEST_F(RecoveryTest, WithoutReconnectADropEndsByThePolicy) {
  struct Case {
    const char* name;
    const char* fault;
    bool killSwitch;
    std::string error;
    bool blocking;
    int teardowns;
  } cases[] = {
      {"server ends it, no kill switch", "disconnect", false, "disconnected by server", false, 1},
      {"lost, kill switch holds", "drop", true, "connection lost — traffic blocked (kill switch)",
       true, 0},
      {"server ends it, kill switch holds", "disconnect", true,
       "connection lost — traffic blocked (kill switch)", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeEngine(false, c.killSwitch);
    ASSERT_TRUE(Connect().has_value());
    const std::size_t mark = log_.All().size();
    lab_.gateway().Command(c.fault);
    auto e = log_.WaitFor("error", mark);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Error, c.error);
    EXPECT_EQ(e->Blocking, c.blocking);
    // Read as soon as the "error" snapshot is there, so the case without a kill switch also
    // requires the teardown to come before the publishing.
    EXPECT_EQ(teardowns_->load(), c.teardowns);
    lab_.gateway().Command("normal");
    eng_->Disconnect();
    eng_.reset();
    teardowns_->store(0);
    configures_->store(0);
  }
}

// With reconnect off, a drop ends the session by the kill-switch policy. A user action that
// arrives while that drop is being handled (after the report, before the "error") must find
// the session ended: no reconnect may start behind the drop, the state must stay where the
// drop leads, and the adapter, transport and Blocking must match that state. Forty trials of
// each action, with the kill switch off and on: a race shows in some of them.
struct DropRace {
  const char* action;  // "Renew", "RenewWith" or "SwitchServer"
  bool killSwitch;
};

void PrintTo(const DropRace& r, std::ostream* os) {
  *os << r.action << (r.killSwitch ? ", kill switch on" : ", kill switch off");
}

class DropRaceTest : public RecoveryTest, public ::testing::WithParamInterface<DropRace> {
 protected:
  void Act(const std::string& action) {
    if (action == "Renew") {
      eng_->Renew();
    } else if (action == "RenewWith") {
      eng_->RenewWith("ann", "s3cret", "");
    } else {
      const std::string port = lab_.Address().substr(lab_.Address().rfind(':') + 1);
      (void)eng_->SwitchServer("localhost:" + port);
    }
  }
};

TEST_P(DropRaceTest, AUserActionDuringDropHandlingEndsWhereTheDropLeads) {
  const DropRace race = GetParam();
  const bool killSwitch = race.killSwitch;
  const auto isError = [](const engine::Snapshot& s) { return s.State == "error"; };
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(fmt::format("trial {}", trial));
    MakeEngine(false, killSwitch);
    ASSERT_TRUE(Connect().has_value());
    const std::size_t mark = log_.All().size();
    EngineTestPeer(*eng_).Drop("connection lost");
    Act(race.action);
    ASSERT_TRUE(log_.WaitFor("error", mark).has_value());
    const auto all = log_.All();
    const std::size_t error =
        std::find_if(all.begin() + mark, all.end(), isError) - all.begin();
    // Nothing follows the error on its own: no reconnect behind it.
    const auto later = log_.WaitFor([](const engine::Snapshot& s) { return s.State != "error"; },
                                    error + 1, 100ms);
    EXPECT_FALSE(later.has_value()) << "\"" << later->State << "\" after the error";
    const auto seen = log_.All();
    EXPECT_EQ(std::count_if(seen.begin() + mark, seen.end(),
                            [](const engine::Snapshot& s) { return s.State == "reconnecting"; }),
              0);
    EXPECT_EQ(std::count_if(seen.begin() + mark, seen.end(),
                            [](const engine::Snapshot& s) {
                              return s.State == "connected" && s.Blocking;
                            }),
              0)
        << "\"connected\" with traffic blocked";
    const engine::Snapshot s = eng_->Snapshot();
    EXPECT_EQ(s.State, "error");
    EXPECT_EQ(s.Blocking, killSwitch);
    EXPECT_EQ(s.Error, killSwitch ? "connection lost — traffic blocked (kill switch)"
                                  : "connection lost");
    // A hold keeps the adapter and its filters; an ended session keeps nothing. Neither has a
    // transport.
    EngineTestPeer peer(*eng_);
    EXPECT_EQ(peer.HasSession(), killSwitch);
    EXPECT_FALSE(peer.HasTransport());
    EXPECT_EQ(teardowns_->load(), killSwitch ? 0 : 1);
    // From there the session goes on as from any such end: a hold by Retry, an ended session
    // by Connect.
    if (killSwitch) {
      const std::size_t before = log_.All().size();
      EXPECT_TRUE(eng_->Retry("", ""));
      EXPECT_TRUE(log_.Reconnected(before).has_value());
    } else {
      EXPECT_TRUE(Connect().has_value());
    }
    EXPECT_EQ(eng_->Snapshot().State, "connected");
    EXPECT_FALSE(eng_->Snapshot().Blocking);
    eng_->Disconnect();
    eng_.reset();
    teardowns_->store(0);
    configures_->store(0);
    if (HasFailure()) break;  // one trial's account is enough
  }
}

INSTANTIATE_TEST_SUITE_P(
    Actions, DropRaceTest,
    ::testing::Values(DropRace{"Renew", false}, DropRace{"Renew", true},
                      DropRace{"RenewWith", false}, DropRace{"RenewWith", true},
                      DropRace{"SwitchServer", false}, DropRace{"SwitchServer", true}),
    [](const ::testing::TestParamInfo<DropRace>& info) {
      return std::string(info.param.action) +
             (info.param.killSwitch ? "_KillSwitchOn" : "_KillSwitchOff");
    });

// Ordered: a Retry that arrives right after a drop (kill switch on, reconnect off) is handled
// once the drop has made its hold, so it ends that hold instead of finding none.
TEST_F(RecoveryTest, ARetryRightAfterADropEndsTheHoldTheDropMade) {
  MakeEngine(false, true);
  ASSERT_TRUE(Connect().has_value());
  const std::size_t mark = log_.All().size();
  EngineTestPeer(*eng_).Drop("connection lost");
  EXPECT_TRUE(eng_->Retry("", ""));
  auto r = log_.Reconnected(mark);
  ASSERT_TRUE(r.has_value());
  const auto all = log_.All();
  const auto held = std::find_if(all.begin() + mark, all.end(),
                                 [](const engine::Snapshot& s) { return s.State == "error"; });
  ASSERT_NE(held, all.end());
  EXPECT_TRUE(held->Blocking);
  EXPECT_FALSE(r->Blocking);
  EXPECT_EQ(teardowns_->load(), 0);
}

// With reconnect off and the kill switch on, the drop leaves a blocked "error" state, which is
// where Retry starts from.
TEST_F(RecoveryTest, RetryEndsAHoldOnceAndRestoresTheSession) {
  MakeEngine(false, true);
  ASSERT_TRUE(Connect().has_value());
  std::size_t mark = log_.All().size();
  lab_.gateway().Command("drop");
  ASSERT_TRUE(log_.WaitFor("error", mark).has_value());
  lab_.gateway().Command("normal");
  mark = log_.All().size();
  dialGate_->Hold(true);  // hold the loop's dial so the second Retry meets a running loop
  EXPECT_TRUE(eng_->Retry("", ""));
  auto r = log_.WaitFor("reconnecting", mark);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Error, "retrying");
  EXPECT_FALSE(r->Blocking);
  // Waits until the loop's dial has reached the gate. From here the loop is certain to be running,
  // so the second Retry has to return false.
  ASSERT_TRUE(dialGate_->AwaitHeld(1));
  EXPECT_FALSE(eng_->Retry("", ""));
  dialGate_->Hold(false);
  ASSERT_TRUE(log_.WaitFor("connected", mark).has_value());
  // The hold was turned back into a session on the routes that were kept: nothing was torn down
  // from the drop to "connected".
  EXPECT_EQ(teardowns_->load(), 0);
}

TEST_F(RecoveryTest, RefusedLoginDuringAReconnectIsAnErrorWithReason) {
  for (bool killSwitch : {false, true}) {
    SCOPED_TRACE(killSwitch);
    MakeEngine(true, killSwitch);
    ASSERT_TRUE(Connect().has_value());
    const std::size_t mark = log_.All().size();
    // Set before Renew, or the loop could log in successfully before the gateway starts refusing.
    lab_.gateway().Command("refuse-logins");
    eng_->Renew();  // forgets the token, so the loop must log in
    auto e = log_.WaitFor("error", mark);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Reason, "login_rejected");
    EXPECT_EQ(e->Blocking, killSwitch);
    // Comparing with the flag checks both directions: the suffix is there with the kill switch and
    // absent without it.
    EXPECT_EQ(e->Error.ends_with(" — traffic blocked (kill switch)"), killSwitch);
    // Renew while "error" does nothing.
    const std::size_t after = log_.All().size();
    eng_->Renew();
    EXPECT_EQ(eng_->Snapshot().State, "error");
    EXPECT_EQ(log_.All().size(), after);
    lab_.gateway().Command("normal");
    eng_->Disconnect();
    eng_.reset();
  }
}

TEST_F(RecoveryTest, ALateAttemptNeverJoinsTheNextSession) {
  MakeEngine(true, false);
  ASSERT_TRUE(Connect().has_value());
  std::size_t mark = log_.All().size();
  // Closed after the first Connect, so the dial it catches is the one of the reconnect loop.
  dialGate_->Hold(true);
  lab_.gateway().Command("drop");
  ASSERT_TRUE(log_.WaitFor("reconnecting", mark).has_value());
  ASSERT_TRUE(dialGate_->AwaitHeld(1));  // the old loop is dialling
  lab_.gateway().Command("normal");
  eng_->Disconnect();
  // A new session, whose own dial also waits at the gate with the old one.
  mark = log_.All().size();
  core::Status second;
  std::thread connect([&] { second = Connect(); });
  // Two held dials mean the old attempt and the new one are both waiting. Opening the gate then
  // lets the old one finish while the new session is coming up.
  ASSERT_TRUE(dialGate_->AwaitHeld(2));
  dialGate_->Hold(false);
  connect.join();
  ASSERT_TRUE(second.has_value()) << second.error().text();
  // The new session handles its own drop: the old loop's mark does not silence it.
  const std::size_t before = log_.All().size();
  lab_.gateway().Command("drop");
  auto r = log_.WaitFor("reconnecting", before);
  ASSERT_TRUE(r.has_value());
  lab_.gateway().Command("normal");
  ASSERT_TRUE(log_.Reconnected(before).has_value());
  EXPECT_EQ(eng_->Snapshot().State, "connected");
  // Only the new session's Configure ran; the old attempt attached nothing.
  EXPECT_EQ(configures_->load(), 2);
}

TEST_F(RecoveryTest, SwitchServerToAnUnknownNameKeepsTheSession) {
  MakeEngine(true, false);
  ASSERT_TRUE(Connect().has_value());
  // Names under .invalid are reserved and never resolve. The lookup has to fail before the running
  // session is touched, hence the unchanged state below.
  auto st = eng_->SwitchServer("no-such-host.invalid:443");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "can't resolve no-such-host.invalid");
  EXPECT_EQ(eng_->Snapshot().State, "connected");
}

TEST_F(RecoveryTest, SwitchServerMovesTheSession) {
  MakeEngine(true, false);
  ASSERT_TRUE(Connect().has_value());
  const std::size_t mark = log_.All().size();
  // The same gateway under another name: a new endpoint that reaches the same listener.
  const std::string port = lab_.Address().substr(lab_.Address().rfind(':') + 1);
  const std::string other = "localhost:" + port;
  dialGate_->Hold(true);  // the switch's first dial waits, so the switch is still under way
  ASSERT_TRUE(eng_->SwitchServer(other).has_value());
  ASSERT_TRUE(dialGate_->AwaitHeld(1));
  const auto again = eng_->SwitchServer(other);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "not connected");
  dialGate_->Hold(false);
  auto c = log_.Reconnected(mark);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Endpoint, other);
  EXPECT_EQ(EngineTestPeer(*eng_).Creds().dialAddr, "127.0.0.1:" + port);
}

}  // namespace
}  // namespace hushway::testing
