// The engine's state and publishing, without any session.
#include "engine/engine.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/snapshot_recorder.h"

namespace hushway::engine {
namespace {

using namespace std::chrono_literals;
using testing::SnapshotRecorder;

// A test uplink that only has an identity.
class NullUplink final : public uplink {
 public:
  core::Status sendPacket(std::span<const std::uint8_t>) override { return {}; }
};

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
  const Snapshot s = e.Snapshot();
  EXPECT_EQ(s, Snapshot{});
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_FALSE(s.Blocking);
  // Empty optional texts must be left out of the JSON altogether, not written as empty strings, so
  // the keys themselves are searched for.
  const auto json = core::json::Dump(ToJson(s));
  for (const char* key : {"\"error\"", "\"reason\"", "\"firewall\"", "\"adBlock\""}) {
    EXPECT_EQ(json.find(key), std::string::npos) << key << " in " << json;
  }
  EXPECT_EQ(e.getUplink(), nullptr);
  EXPECT_EQ(e.tcpStandby(), nullptr);
  EXPECT_EQ(e.getLastToken(), "");
  EXPECT_EQ(e.getCreds().dialTarget(), "");
}

// Which operations publish, and what the observer sees.
TEST(EngineState, PublishingOperations) {
  // Each row runs on an engine of its own, so `publications` is the exact number of observer calls
  // that `op` alone causes.
  struct Case {
    const char* name;
    std::function<void(Engine&)> op;
    int publications;
    std::function<void(const Snapshot&)> check;  // on the published copy, or on Snapshot()
  } cases[] = {
      {"SetTier publishes once", [](Engine& e) { e.SetTier("pro"); }, 1,
       [](const Snapshot& s) { EXPECT_EQ(s.Tier, "pro"); }},
      {"SetPolicy publishes nothing", [](Engine& e) { e.SetPolicy(true, 30s, true); }, 0,
       [](const Snapshot& s) { EXPECT_EQ(s, Snapshot{}); }},
      {"setStateReason sets all three",
       [](Engine& e) { e.setStateReason(kError, "login failed", "login_rejected"); }, 1,
       [](const Snapshot& s) {
         EXPECT_EQ(s.State, "error");
         EXPECT_EQ(s.Error, "login failed");
         EXPECT_EQ(s.Reason, "login_rejected");
       }},
      {"setStateReason with empty texts clears them",
       [](Engine& e) {
         // Fills both texts first, so that the second call has something to clear. Each call
         // publishes, hence two publications.
         e.setStateReason(kReconnecting, "connection lost", "x");
         e.setStateReason(kConnected, "", "");
       },
       2,
       [](const Snapshot& s) {
         EXPECT_EQ(s.State, "connected");
         EXPECT_EQ(s.Error, "");
         EXPECT_EQ(s.Reason, "");
       }},
      {"setProtocol publishes", [](Engine& e) { e.setProtocol("UDP"); }, 1,
       [](const Snapshot& s) { EXPECT_EQ(s.Protocol, "UDP"); }},
      {"setBlocking waits for the next publication",
       [](Engine& e) { e.setBlocking(true); }, 0,
       [](const Snapshot& s) { EXPECT_TRUE(s.Blocking); }},
      {"emit publishes the current state",
       [](Engine& e) {
         // setBlocking stays silent, so the single publication counted here is emit's, and it must
         // already carry the new flag.
         e.setBlocking(true);
         e.emit();
       },
       1, [](const Snapshot& s) { EXPECT_TRUE(s.Blocking); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(nullptr);
    SnapshotRecorder rec;
    e.SetOnUpdate(rec.Observer());
    c.op(e);
    const auto seen = rec.All();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.publications));
    // Rows that expect 0 publications have no recorded copy, and back() on an empty vector is
    // undefined, so they check the stored state instead.
    c.check(seen.empty() ? e.Snapshot() : seen.back());
    if (!seen.empty()) {
      // The last copy handed out must match what the engine still holds: publishing neither alters
      // the state nor leaves part of it out.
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

// mu_ is not recursive, so an observer called with it held would block on its first call back into
// the engine. The time limit turns that into a failure.
TEST(EngineState, ObserverMayCallBackIntoTheEngine) {
  Engine e(nullptr);
  std::vector<Snapshot> inside;
  e.SetOnUpdate([&](const Snapshot& s) {
    inside.push_back(e.Snapshot());  // takes the engine lock
    e.SetPolicy(false, 0s, false);
    // Holds for both publications: setProtocol leaves Tier as SetTier stored it.
    EXPECT_EQ(s.Tier, "pro");
  });
  FinishesWithin([&] {
    e.SetTier("pro");
    e.setProtocol("TCP");
  });
  // One entry per publication. Reading the vector here is ordered after the worker's writes,
  // because FinishesWithin returns only once the future is ready.
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_EQ(inside[1].Protocol, "TCP");
}

TEST(EngineState, PlainSettersAndGetters) {
  Engine e(nullptr);
  auto a = std::make_shared<NullUplink>();
  e.setUplink(a);
  EXPECT_EQ(e.getUplink(), a);
  EXPECT_EQ(e.tcpStandby(), nullptr);  // the standby is only set by the data path
  e.setUplink(nullptr);
  EXPECT_EQ(e.getUplink(), nullptr);
}

TEST(EngineState, ConcurrentPublishersAlwaysHandTheObserverAWholeRecord) {
  Engine e(nullptr);
  // Atomic because the observer runs outside the engine lock, on up to four publishing threads at
  // once.
  std::atomic<int> calls{0};
  e.SetOnUpdate([&](const Snapshot& s) {
    // Each publisher sets error and reason as a pair; a copy torn by another publisher
    // would mix them.
    EXPECT_EQ(s.Error.substr(1), s.Reason.substr(1)) << s.Error << " / " << s.Reason;
    calls++;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value, since the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      const std::string tag = std::to_string(t);
      for (int i = 0; i < 300; ++i) {
        // Must come before SetTier: every publication then carries non-empty texts, and the
        // observer's substr(1) would throw on an empty one. Thread 2 sets "e2" and "r2", which
        // both reduce to "2"; a mix such as "e2" with "r3" would not match.
        e.setStateReason(kError, "e" + tag, "r" + tag);
        e.SetTier("tier" + tag);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Publications are never merged: 4 threads, 300 rounds and 2 publishing calls a round give 2400
  // calls.
  EXPECT_EQ(calls.load(), 4 * 300 * 2);
}

TEST(EngineState, DebugSwitchIsProcessWide) {
  testing::LogCapture log;
  // Set explicitly, so the result does not depend on what an earlier test left behind. The two
  // messages differ in their last word, which shows which call got through.
  SetDebug(false);
  core::dbgf("quic fingerprint: {}", "chrome146");
  SetDebug(true);
  core::dbgf("quic fingerprint: {}", "chrome115");
  // Switched off again because the flag outlives this test and would affect later ones in the same
  // process.
  SetDebug(false);
  EXPECT_FALSE(log.Contains("chrome146"));
  EXPECT_TRUE(log.Contains(" [dbg] quic fingerprint: chrome115\n"));
}

}  // namespace
}  // namespace hushway::engine
