// The engine's state, its publishing and its transition table, without a gateway.
#include "engine/engine.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "engine/auth.h"
#include "engine/transitions.h"
#include "tests/support/engine_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/refused_moves.h"
#include "tests/support/snapshot_recorder.h"

namespace hushway::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineTestPeer;
using testing::SnapshotRecorder;

// Runs `f` on a thread of its own and reports whether it finished in time, so a deadlock
// fails the test instead of hanging it.
bool FinishesWithin(std::function<void()> f, std::chrono::seconds limit = 5s) {
  // The explicit launch policy forces a real thread. Under the default policy the call may be
  // deferred, and wait_for would then report that at once without running it.
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(limit) == std::future_status::ready) return true;
  ADD_FAILURE() << "deadlock: the call did not return";
  // Returning false instead would destroy `done`, whose destructor blocks until the task ends, so
  // the deadlock would hang the test after all.
  std::abort();  // the stuck thread cannot be joined
}

TEST(EngineState, NewEngineIsDisconnectedWithNothingElseSet) {
  Engine e(nullptr);
  EngineTestPeer peer(e);
  const Snapshot s = e.Snapshot();
  EXPECT_EQ(s, Snapshot{});
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_FALSE(s.Blocking);
  const auto json = core::json::Dump(ToJson(s));
  for (const char* key : {"\"error\"", "\"reason\"", "\"firewall\"", "\"adBlock\""}) {
    EXPECT_EQ(json.find(key), std::string::npos) << key << " in " << json;
  }
  EXPECT_EQ(peer.State(), State::kDisconnected);
  EXPECT_FALSE(peer.HasSession());
  EXPECT_EQ(peer.LastToken(), "");
  EXPECT_EQ(peer.Creds().dialTarget(), "");
}

// Which operations publish without a session, and what the observer sees: a call returns only
// once the observer has seen what it published.
TEST(EngineState, PublishingOperationsWithoutASession) {
  struct Case {
    const char* name;
    std::function<void(Engine&)> op;
    int publications;
    std::function<void(const Snapshot&)> check;  // on the last published copy, or on Snapshot()
  } cases[] = {
      {"SetTier publishes once", [](Engine& e) { e.SetTier("pro"); }, 1,
       [](const Snapshot& s) { EXPECT_EQ(s.Tier, "pro"); }},
      {"SetPolicy publishes nothing", [](Engine& e) { e.SetPolicy(true, 30s, true); }, 0,
       [](const Snapshot& s) { EXPECT_EQ(s, Snapshot{}); }},
      {"SetDNS publishes nothing", [](Engine& e) { e.SetDNS({*core::IPAddr::Parse("1.1.1.1")}); },
       0, [](const Snapshot& s) { EXPECT_EQ(s, Snapshot{}); }},
      {"SetBlockAds publishes what ad-blocking can be", [](Engine& e) { e.SetBlockAds(true); }, 1,
       [](const Snapshot& s) { EXPECT_EQ(s.AdBlock, "unavailable"); }},
      {"SetAllowLAN without a filter set publishes nothing",
       [](Engine& e) { e.SetAllowLAN(false); }, 0,
       [](const Snapshot& s) { EXPECT_EQ(s, Snapshot{}); }},
      {"Disconnect with nothing connected still publishes once", [](Engine& e) { e.Disconnect(); },
       1, [](const Snapshot& s) { EXPECT_EQ(s.State, "disconnected"); }},
      {"Renew without a session does nothing", [](Engine& e) { e.Renew(); }, 0,
       [](const Snapshot& s) { EXPECT_EQ(s, Snapshot{}); }},
      {"RenewWith keeps the tier without publishing",
       [](Engine& e) { e.RenewWith("ann", "pw", "plus"); }, 0,
       [](const Snapshot& s) { EXPECT_EQ(s.Tier, "plus"); }},
      {"Retry without a hold refuses",
       [](Engine& e) { EXPECT_FALSE(e.Retry("", "")); }, 0,
       [](const Snapshot& s) { EXPECT_EQ(s, Snapshot{}); }},
      {"SwitchServer without a session refuses",
       [](Engine& e) {
         auto st = e.SwitchServer("127.0.0.1:4443");
         ASSERT_FALSE(st.has_value());
         EXPECT_EQ(st.error().text(), "not connected");
       },
       0, [](const Snapshot& s) { EXPECT_EQ(s, Snapshot{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(nullptr);
    SnapshotRecorder rec;
    e.SetOnUpdate(rec.Observer());
    c.op(e);
    const auto seen = rec.All();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.publications));
    c.check(seen.empty() ? e.Snapshot() : seen.back());
    if (!seen.empty()) {
      EXPECT_EQ(seen.back(), e.Snapshot());
    }
  }
}

TEST(EngineState, OnlyTheLatestObserverIsCalled) {
  Engine e(nullptr);
  SnapshotRecorder first, second;
  e.SetOnUpdate(first.Observer());
  e.SetOnUpdate(second.Observer());
  EXPECT_EQ(second.Count(), 0u);  // registering does not publish
  e.SetTier("basic");
  EXPECT_EQ(first.Count(), 0u);
  EXPECT_EQ(second.Count(), 1u);
  // nullptr makes an empty std::function, which publish tests for before calling.
  e.SetOnUpdate(nullptr);
  e.SetTier("pro");  // no observer: nothing to call, nothing fails
  EXPECT_EQ(second.Count(), 1u);
}

// The observer runs on the engine's notifier task and may call any operation, also one that
// publishes; its own publication then comes after the one being delivered.
TEST(EngineState, ObserverMayCallBackIntoTheEngine) {
  Engine e(nullptr);
  SnapshotRecorder rec;
  const auto record = rec.Observer();
  std::vector<Snapshot> inside;
  e.SetOnUpdate([&](const Snapshot& s) {
    inside.push_back(e.Snapshot());
    e.SetPolicy(false, 0s, false);
    if (s.Tier == "pro") e.SetTier("plus");
    record(s);
  });
  FinishesWithin([&] { e.SetTier("pro"); });
  ASSERT_TRUE(rec.WaitCount(2));
  e.SetOnUpdate(nullptr);  // waits for a call in progress
  const auto seen = rec.All();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Tier, "pro");
  EXPECT_EQ(seen[1].Tier, "plus");
  EXPECT_EQ(inside[1].Tier, "plus");
}

TEST(EngineState, ConcurrentCallersEachGetTheirPublicationAndWholeRecords) {
  Engine e(nullptr);
  std::atomic<int> calls{0};
  e.SetOnUpdate([&](const Snapshot& s) {
    EXPECT_EQ(s.Tier.rfind("tier", 0), 0u) << s.Tier;
    calls++;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string tag = std::to_string(t);
      for (int i = 0; i < 300; ++i) {
        e.SetTier("tier" + tag);
        EXPECT_EQ(e.Snapshot().Tier.rfind("tier", 0), 0u);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls.load(), 4 * 300);
}

// A drop is a report about the current transport: without one (no session, one still coming
// up, one being rebuilt, one that failed) it changes nothing.
TEST(EngineState, DropsCountOnlyWhileConnected) {
  testing::LogCapture log;
  Engine e(nullptr);
  EngineTestPeer peer(e);
  SnapshotRecorder rec;
  e.SetOnUpdate(rec.Observer());
  peer.Drop("connection lost");
  peer.Settle();
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_EQ(peer.State(), State::kDisconnected);

  EXPECT_FALSE(e.Connect("127.0.0.1:1", "ann", "pw", "", "tcp").has_value());  // no dialer
  const std::size_t afterError = rec.Count();
  peer.Drop("connection lost");
  peer.Settle();
  EXPECT_EQ(rec.Count(), afterError);
  EXPECT_EQ(peer.State(), State::kError);
  EXPECT_FALSE(log.Contains("drop: ")) << log.Text();
}

TEST(EngineState, DebugSwitchIsProcessWide) {
  testing::LogCapture log;
  Engine e(nullptr);
  e.SetDebug(false);
  core::dbgf("quic fingerprint: {}", "chrome146");
  e.SetDebug(true);
  core::dbgf("quic fingerprint: {}", "chrome115");
  e.SetDebug(false);
  core::dbgf("quic fingerprint: {}", "firefox");
  EXPECT_FALSE(log.Contains("chrome146"));
  EXPECT_TRUE(log.Contains(" [dbg] quic fingerprint: chrome115\n"));
  EXPECT_FALSE(log.Contains("firefox"));
}

// The process's identity keys are generated at their first use and kept, until an engine is
// given a pair: every later login of the process, whichever engine dials, presents that one.
TEST(EngineState, TheIdentityGivenToAnEngineIsTheProcesssUntilReplaced) {
  const StrapKeyPair generated = STRAPKeys();
  EXPECT_FALSE(generated.pubkey.empty());
  EXPECT_EQ(STRAPKeys(), generated);
  Engine ann(nullptr);
  ann.SetIdentity("ann-pub", "ann-dh");
  EXPECT_EQ(STRAPKeys(), (StrapKeyPair{"ann-pub", "ann-dh"}));
  Engine bob(nullptr);
  bob.SetIdentity("bob-pub", "bob-dh");
  EXPECT_EQ(STRAPKeys(), (StrapKeyPair{"bob-pub", "bob-dh"}));
}

// The moves of the session's states, as the product allows them, and some it never makes.
TEST(Transitions, TheTableAllowsExactlyTheSessionsMoves) {
  const State kAll[] = {State::kDisconnected, State::kConnecting, State::kConnected,
                        State::kReconnecting, State::kError};
  struct Row {
    State from, to;
  };
  const Row allowed[] = {
      {State::kDisconnected, State::kConnecting}, {State::kError, State::kConnecting},
      {State::kConnecting, State::kConnected},    {State::kConnecting, State::kError},
      {State::kConnected, State::kReconnecting},  {State::kConnected, State::kError},
      {State::kReconnecting, State::kConnected},  {State::kReconnecting, State::kError},
      {State::kError, State::kReconnecting},      {State::kConnecting, State::kDisconnected},
      {State::kConnected, State::kDisconnected},  {State::kReconnecting, State::kDisconnected},
      {State::kError, State::kDisconnected},
  };
  int allowedCount = 0;
  for (State from : kAll) {
    for (State to : kAll) {
      SCOPED_TRACE(std::string(StateText(from)) + " -> " + StateText(to));
      const bool want = std::any_of(std::begin(allowed), std::end(allowed),
                                    [&](const Row& r) { return r.from == from && r.to == to; });
      EXPECT_EQ(Allowed(from, to), want);
      allowedCount += want;
    }
  }
  EXPECT_EQ(allowedCount, 13);
  EXPECT_STREQ(StateText(State::kReconnecting), kReconnecting);
}

TEST(Transitions, ARefusedMoveIsLoggedAndReported) {
  testing::LogCapture log;
  std::vector<std::string> reported;
  SetRefusedMoveHook([&](std::string_view text) { reported.emplace_back(text); });
  ReportRefusedMove(State::kDisconnected, State::kConnected, "test");
  SetRefusedMoveHook(
      [](std::string_view text) { ADD_FAILURE() << "the engine made a " << text; });
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "lifecycle: refused move from disconnected to connected (test)");
  EXPECT_TRUE(log.Contains("lifecycle: refused move from disconnected to connected (test)"));
}

}  // namespace
}  // namespace hushway::engine
