#include "platform/linux/stop_requests.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include <gtest/gtest.h>

namespace hushway::platform {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<int> gEarlierHandlerCalls{0};
extern "C" void EarlierHandler(int) { gEarlierHandlerCalls.fetch_add(1); }

TEST(StopRequests, EachSignalCallsStopAndTheEndPutsTheEarlierHandlersBack) {
  for (int sig : kStopSignals) std::signal(sig, EarlierHandler);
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
    ASSERT_TRUE(watch.has_value()) << watch.error().text();
    int want = 0;
    for (int sig : kStopSignals) {
      SCOPED_TRACE(strsignal(sig));
      std::raise(sig);
      EXPECT_TRUE(seen(++want));
    }
    EXPECT_EQ(gEarlierHandlerCalls.load(), 0);
  }
  for (int sig : kStopSignals) std::raise(sig);
  EXPECT_EQ(gEarlierHandlerCalls.load(), 4);
  std::lock_guard lock(mu);
  EXPECT_EQ(stops, 4);
  for (int sig : kStopSignals) std::signal(sig, SIG_DFL);
}

// A reader that went away (`hushway connect ... | head`) is a write error while the watch
// lives, not the end of the process; afterwards SIGPIPE does what it did before.
TEST(StopRequests, AClosedReaderIsAWriteErrorWhileTheWatchLives) {
  std::signal(SIGPIPE, EarlierHandler);
  const int before = gEarlierHandlerCalls.load();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  {
    auto watch = WatchStopRequests([] {});
    ASSERT_TRUE(watch.has_value()) << watch.error().text();
    errno = 0;
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(gEarlierHandlerCalls.load(), before);
  }
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(gEarlierHandlerCalls.load(), before + 1);
  ::close(fds[1]);
  std::signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace hushway::platform
