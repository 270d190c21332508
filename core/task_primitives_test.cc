#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/one_shot_timer.h"
#include "core/signal_queue.h"
#include "core/stop_signal.h"
#include "core/task.h"
#include "core/wait_group.h"

namespace hushway::core {
namespace {

using namespace std::chrono_literals;

TEST(OneShotTimer, CancelRacingTheFiringRunsTheActionAtMostOnce) {
  for (int round = 0; round < 300; ++round) {
    std::atomic<int> runs{0};
    auto timer = OneShotTimer::Start(SystemClock(), std::chrono::microseconds(round % 50),
                                     [&] { runs++; });
    std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
    const bool cancelled = timer->Cancel();
    std::this_thread::sleep_for(2ms);
    ASSERT_EQ(runs.load(), cancelled ? 0 : 1) << "round " << round;
    EXPECT_FALSE(timer->Cancel());  // a second cancel never wins
  }
}

TEST(OneShotTimer, FiresAfterTheDelayWhenNotCancelled) {
  StopSignal fired;
  const auto start = std::chrono::steady_clock::now();
  OneShotTimer::Start(SystemClock(), 20ms, [&] { fired.Signal(); });
  ASSERT_TRUE(fired.WaitFor(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(StopSignal, WaitTimesOutUntilSignalledThenStaysSet) {
  StopSignal s;
  EXPECT_FALSE(s.WaitFor(10ms));
  EXPECT_TRUE(s.Signal());
  EXPECT_FALSE(s.Signal());
  EXPECT_TRUE(s.WaitFor(0ms));
  EXPECT_TRUE(s.TryConsume());
  EXPECT_TRUE(s.IsSet());
}

TEST(SignalQueue, ManyPutsCountAsOneAndATakeEmptiesIt) {
  SignalQueue q;
  EXPECT_TRUE(q.TryPut());
  EXPECT_FALSE(q.TryPut());
  EXPECT_TRUE(q.WaitUntil(std::chrono::steady_clock::now()));
  EXPECT_FALSE(q.TryConsume());
  std::thread putter([&] {
    std::this_thread::sleep_for(10ms);
    q.TryPut();
  });
  EXPECT_TRUE(q.WaitUntil(std::chrono::steady_clock::now() + 5s));
  putter.join();
}

TEST(WaitGroup, WaitReturnsWhenEveryTaskIsDone) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    wg.Add(1);
    ts.emplace_back([&] {
      std::this_thread::sleep_for(5ms);
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 4);
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace hushway::core
