// The reconnect loop's timing on a driven clock: the backoff ceilings, a wake, the budget and
// the network-change debounce, without waiting for any of them. The dialer refuses (or
// stalls) so every attempt fails fast and the loop's schedule is all that is seen.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/stop_signal.h"
#include "engine/engine.h"
#include "tests/support/engine_peer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/refused_moves.h"

namespace hushway::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Refuses every dial and notes when (on the fake clock) each came; can move the clock on
// during a dial, as a slow attempt would.
class RefusingDialer final : public Dialer {
 public:
  RefusingDialer(FakeClock& clock, core::Duration attemptTime = 0s)
      : clock_(clock), attemptTime_(attemptTime) {}
  core::Result<std::unique_ptr<net::Conn>> Dial(const std::string&, const std::string&) override {
    {
      std::lock_guard lock(mu_);
      dials_.push_back(clock_.Now());
    }
    clock_.Advance(attemptTime_);
    return core::Fail("connection refused");
  }
  std::vector<core::TimePoint> Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }

 private:
  FakeClock& clock_;
  const core::Duration attemptTime_;
  std::mutex mu_;
  std::vector<core::TimePoint> dials_;  // guarded by mu_
};

// The reconnect loop alone: an engine put into "reconnecting" with no session behind it.
struct Rig {
  explicit Rig(
      core::Duration budget, core::Duration attemptTime = 0s,
      std::function<core::Duration(core::Duration)> jitter = [](core::Duration ceiling) {
        return ceiling;
      }) {
    auto d = std::make_unique<RefusingDialer>(clock, attemptTime);
    dialer = d.get();
    engine = std::make_unique<Engine>(std::move(d));
    peer = std::make_unique<testing::EngineTestPeer>(*engine);
    engine->SetPolicy(true, budget, false);
    peer->SetRecovery({.clock = &clock, .jitter = std::move(jitter)});
    start = clock.Now();
  }
  void Run() { peer->StartReconnecting("connection lost"); }
  bool Running() { return peer->State() == State::kReconnecting; }
  // The next wait of the loop that ends after `after`; fails the test when none comes.
  core::TimePoint NextWait(core::TimePoint after) {
    auto d = clock.AwaitWaiter([after](core::TimePoint t) { return t > after; });
    EXPECT_TRUE(d.has_value()) << "the loop never waited";
    return d.value_or(after);
  }
  ~Rig() { engine->Disconnect(); }

  FakeClock clock;
  RefusingDialer* dialer = nullptr;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<testing::EngineTestPeer> peer;
  core::TimePoint start;
};

TEST(ReconnectLoop, CeilingsDoubleUpToThirtySeconds) {
  Rig rig(1h);
  rig.Run();
  core::TimePoint last = rig.start;
  for (auto want : {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}) {
    SCOPED_TRACE(want.count());
    const core::TimePoint d = rig.NextWait(last);
    EXPECT_EQ(d - rig.clock.Now(), want);
    rig.clock.AdvanceTo(d);
    last = d;
  }
  rig.NextWait(last);
  EXPECT_EQ(rig.dialer->Dials().size(), 8u);
  EXPECT_EQ(rig.engine->Snapshot().State, kReconnecting);
  EXPECT_EQ(rig.engine->Snapshot().Error, "connection lost");
}

TEST(ReconnectLoop, WaitsAreDrawnBetweenZeroAndTheCeiling) {
  std::mutex mu;
  std::vector<core::Duration> ceilings;
  Rig rig(1h, 0s, [&](core::Duration ceiling) {
    std::lock_guard lock(mu);
    ceilings.push_back(ceiling);
    return ceiling / 4;
  });
  rig.Run();
  core::TimePoint last = rig.start;
  for (int i = 0; i < 3; ++i) {
    const core::TimePoint d = rig.NextWait(last);
    rig.clock.AdvanceTo(d);
    last = d;
  }
  rig.NextWait(last);
  std::lock_guard lock(mu);
  EXPECT_EQ(ceilings, (std::vector<core::Duration>{1s, 2s, 4s, 8s}));
  EXPECT_EQ(last - rig.start, 250ms + 500ms + 1s);
}

TEST(ReconnectLoop, AWakeEndsTheWaitAtOnceAndResetsTheCeiling) {
  Rig rig(1h);
  rig.Run();
  core::TimePoint last = rig.start;
  for (int i = 0; i < 3; ++i) {  // waits of 1, 2 and 4 s
    last = rig.NextWait(last);
    rig.clock.AdvanceTo(last);
  }
  const core::TimePoint eight = rig.NextWait(last);
  ASSERT_EQ(eight - rig.clock.Now(), 8s);
  const core::TimePoint woken = rig.clock.Now();
  rig.peer->NetworkChange("address");  // ends the wait at once
  auto found = rig.clock.AwaitWaiter([eight](core::TimePoint t) { return t != eight; });
  ASSERT_TRUE(found.has_value());
  const core::TimePoint next = *found;
  EXPECT_EQ(rig.clock.Now(), woken);  // no time passed
  EXPECT_EQ(next - woken, 2s);
  const auto dials = rig.dialer->Dials();
  ASSERT_EQ(dials.size(), 4u);
  EXPECT_EQ(dials.back(), woken);
}

TEST(ReconnectLoop, DisconnectEndsAWaitingLoopAtOnce) {
  Rig rig(1h);
  rig.Run();
  rig.NextWait(rig.start);
  rig.engine->Disconnect();
  EXPECT_TRUE(rig.clock.AwaitNoWaiters(5s)) << "the loop slept on after Disconnect";
  EXPECT_EQ(rig.engine->Snapshot().State, kDisconnected);
  EXPECT_EQ(rig.dialer->Dials().size(), 0u);
}

TEST(ReconnectLoop, TheBudgetIsReadOnceAndTestedOnlyBeforeAWait) {
  struct Case {
    const char* name;
    core::Duration budget;
    core::Duration attemptTime;
    std::vector<core::Duration> dials;  // since the start
  } cases[] = {
      // 1 + 2 + 4 + 8 + 16 = 31; thirties to 271; the last wait is cut to the 300 s left.
      {"zero means 300 s",
       0s,
       0s,
       {1s, 3s, 7s, 15s, 31s, 61s, 91s, 121s, 151s, 181s, 211s, 241s, 271s, 300s}},
      {"negative means 300 s",
       -5s,
       0s,
       {1s, 3s, 7s, 15s, 31s, 61s, 91s, 121s, 151s, 181s, 211s, 241s, 271s, 300s}},
      {"cut to what is left", 10s, 0s, {1s, 3s, 7s, 10s}},
      // The attempt at 8 s starts in time and runs to 13 s; no wait follows it.
      {"an attempt runs past the deadline", 10s, 5s, {1s, 8s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.budget, c.attemptTime);
    rig.Run();
    rig.NextWait(rig.start);
    rig.engine->SetPolicy(true, 1h, false);  // too late: the loop has read its budget
    while (rig.Running()) {
      auto d = rig.clock.AwaitWaiter([](core::TimePoint) { return true; }, 100ms);
      if (d) rig.clock.AdvanceTo(*d);
    }
    std::vector<core::Duration> dials;
    for (auto t : rig.dialer->Dials()) dials.push_back(t - rig.start);
    // Each dial is stamped before its attempt moves the clock.
    EXPECT_EQ(dials, c.dials);
    EXPECT_EQ(rig.engine->Snapshot().State, kError);
    EXPECT_EQ(rig.engine->Snapshot().Error, "reconnect failed");
    EXPECT_EQ(rig.engine->Snapshot().Reason, "");
  }
}

TEST(NetworkChanged, ABurstGivesOneActionAfterTheDebounceWithTheFirstReason) {
  testing::LogCapture log;
  Rig rig(1h, 0s, [](core::Duration) { return core::Duration(100s); });
  rig.engine->SetDebug(true);
  rig.Run();
  const core::TimePoint loopWait = rig.NextWait(rig.start);
  const core::TimePoint first = rig.clock.Now();
  rig.engine->NetworkChanged("address");
  rig.clock.Advance(400ms);
  rig.engine->NetworkChanged("interface");
  rig.clock.Advance(500ms);
  rig.engine->NetworkChanged("resume");
  ASSERT_TRUE(rig.clock.AwaitWaiter([&](core::TimePoint t) { return t < loopWait; }));
  EXPECT_EQ(rig.clock.Waiting(), (std::vector<core::TimePoint>{first + 1500ms, loopWait}));
  rig.clock.AdvanceTo(first + 1499ms);
  EXPECT_TRUE(rig.dialer->Dials().empty());
  rig.clock.AdvanceTo(first + 1500ms);
  rig.NextWait(loopWait);  // the loop woke, tried and waits again
  const auto dials = rig.dialer->Dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0], first + 1500ms);
  EXPECT_TRUE(log.Contains("network change (address): retrying now")) << log.Text();
  EXPECT_FALSE(log.Contains("network change (interface)"));
  EXPECT_FALSE(log.Contains("network change (resume)"));
  rig.engine->SetDebug(false);
}

TEST(Recovery, OperationsRefuseWithoutASession) {
  FakeClock clock;
  Engine e(std::make_unique<RefusingDialer>(clock));
  e.Renew();
  EXPECT_EQ(e.Snapshot().State, kDisconnected);
  EXPECT_FALSE(e.Retry("", ""));
  auto st = e.SwitchServer("127.0.0.1:4443");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "not connected");
  EXPECT_FALSE(e.OwnsInterface(0));
  EXPECT_FALSE(e.OwnsInterface(7));
  EXPECT_FALSE(e.OwnsInterfaceName(""));
}

}  // namespace
}  // namespace hushway::engine
