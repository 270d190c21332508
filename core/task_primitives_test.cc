#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/serial_tasks.h"
#include "core/signal_queue.h"
#include "core/stop_signal.h"
#include "core/task.h"
#include "core/wait_group.h"

namespace hushway::core {
namespace {

using namespace std::chrono_literals;

// Pieces of work run one at a time, in the order handed over, also when they come from
// several threads; what was handed over before Close still runs, what comes after does not.
TEST(SerialTasks, RunsPiecesOneAtATimeInOrderUntilClosed) {
  WaitGroup running;
  auto lane = SerialTasks::Make("test", running);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, overlaps{0};
  const auto piece = [&](int n) {
    return [&, n] {
      if (inside.fetch_add(1) != 0) overlaps++;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      {
        std::lock_guard lock(mu);
        order.push_back(n);
      }
      inside.fetch_sub(1);
    };
  };
  for (int i = 0; i < 20; ++i) lane->Post(piece(i));
  std::thread other([&] {
    for (int i = 20; i < 40; ++i) lane->Post(piece(i));
  });
  other.join();
  lane->Close();
  lane->Post(piece(99));  // after Close: ignored
  running.Wait();
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(order.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialTasks, AFaultEndsOnlyItsPiece) {
  WaitGroup running;
  auto lane = SerialTasks::Make("test", running);
  std::atomic<bool> after{false};
  lane->Post([] { throw std::runtime_error("boom"); });
  lane->Post([&] { after = true; });
  lane->Close();
  running.Wait();
  EXPECT_TRUE(after.load());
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
