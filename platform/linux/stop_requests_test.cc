#include "platform/linux/stop_requests.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include <gtest/gtest.h>

namespace hushway::platform {
namespace {

std::atomic<int> gEarlierHandlerCalls{0};
extern "C" void EarlierHandler(int) { gEarlierHandlerCalls.fetch_add(1); }

TEST(StopRequests, EachSignalCallsStopAndTheEndPutsTheEarlierHandlersBack) {
  std::signal(SIGINT, EarlierHandler);
  std::signal(SIGTERM, EarlierHandler);
  std::mutex mu;
  std::condition_variable cv;
  int stops = 0;
  const auto seen = [&](int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return stops >= want; });
  };
  {
    auto watch = WatchStopRequests([&] {
      std::lock_guard lock(mu);
      ++stops;
      cv.notify_all();
    });
    ASSERT_NE(watch, nullptr);
    std::raise(SIGINT);
    EXPECT_TRUE(seen(1));
    std::raise(SIGTERM);
    EXPECT_TRUE(seen(2));
    EXPECT_EQ(gEarlierHandlerCalls.load(), 0);
  }
  std::raise(SIGTERM);
  std::raise(SIGINT);
  EXPECT_EQ(gEarlierHandlerCalls.load(), 2);
  std::lock_guard lock(mu);
  EXPECT_EQ(stops, 2);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

}  // namespace
}  // namespace hushway::platform
