#include "engine/net/staggered_race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "engine/net/resolve.h"
#include "tests/support/fake_clock.h"

namespace hushway::net {
namespace {

using namespace std::chrono_literals;

// What an attempt hands over when it wins; counts its own closing.
struct Link {
  explicit Link(int id, std::atomic<int>& closed) : id(id), closed(closed) {}
  ~Link() { closed++; }
  int id;
  std::atomic<int>& closed;
};
using Won = std::unique_ptr<Link>;

// Attempts the test answers one by one: each waits until the test says how it ends, or until
// the race stops it (then it fails as an interrupted connect does).
class Contenders {
 public:
  enum class End { kNone, kSucceed, kFail };

  RaceAttempt<Won> Attempt(int id) {
    return [this, id](AttemptStop& stop) -> core::Result<Won> {
      bool interrupted = false;  // guarded by mu_
      AttemptStop::Hook hook(stop, [&] {
        std::lock_guard inner(mu_);
        interrupted = true;
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      started_.push_back(id);
      cv_.notify_all();
      cv_.wait(lock, [&] { return interrupted || ends_[id] != End::kNone; });
      if (ends_[id] == End::kSucceed) return std::make_unique<Link>(id, closed);
      if (interrupted) stopped_.push_back(id);
      return core::Fail("attempt " + std::to_string(id) + " failed");
    };
  }
  void Finish(std::initializer_list<int> ids, End end) {
    std::lock_guard lock(mu_);
    for (int id : ids) ends_[id] = end;
    cv_.notify_all();
  }
  bool AwaitStarted(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return started_.size() >= n; });
  }
  bool AwaitStopped(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return stopped_.size() >= n; });
  }
  std::vector<int> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  std::atomic<int> closed{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, End> ends_;   // guarded by mu_
  std::vector<int> started_;  // guarded by mu_
  std::vector<int> stopped_;  // guarded by mu_
};

class StaggeredRace : public ::testing::Test {
 protected:
  void Run(int attempts, core::Duration limit = 10s) {
    std::vector<RaceAttempt<Won>> list;
    for (int i = 0; i < attempts; ++i) list.push_back(c_.Attempt(i));
    race_ = std::thread([this, list = std::move(list), limit]() mutable {
      auto r = RunStaggeredRace(std::move(list), {.limit = limit}, clock_);
      std::lock_guard lock(mu_);
      result_ = std::move(r);
      cv_.notify_all();
    });
  }
  core::Result<Won>& Result() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return result_.has_value(); });
    if (race_.joinable()) race_.join();
    return *result_;
  }
  // The race waits for this much more (fake) time before it starts the next attempt.
  std::optional<core::Duration> NextWait() {
    auto at = clock_.AwaitWaiter();
    if (!at) return std::nullopt;
    return *at - clock_.Now();
  }
  void TearDown() override {
    if (race_.joinable()) race_.join();
  }

  testing::FakeClock clock_;
  Contenders c_;
  std::thread race_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<core::Result<Won>> result_;  // guarded by mu_
};

TEST_F(StaggeredRace, TheNextStartsWhenThePreviousHasNotAnsweredForTheStagger) {
  Run(3);
  ASSERT_TRUE(c_.AwaitStarted(1));
  ASSERT_EQ(NextWait(), kAttemptStagger);
  EXPECT_EQ(c_.Started(), std::vector<int>{0});
  clock_.Advance(kAttemptStagger - 1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c_.Started(), std::vector<int>{0}) << "started before the stagger was over";
  clock_.Advance(1ms);
  ASSERT_TRUE(c_.AwaitStarted(2));
  ASSERT_EQ(NextWait(), kAttemptStagger);

  // The second answers first and wins; the first, still under way, is interrupted, and the
  // third is never started.
  c_.Finish({1}, Contenders::End::kSucceed);
  auto& won = Result();
  ASSERT_TRUE(won.has_value()) << won.error().text();
  EXPECT_EQ((*won)->id, 1);
  EXPECT_TRUE(c_.AwaitStopped(1));
  EXPECT_EQ(c_.Started(), (std::vector<int>{0, 1}));
  EXPECT_EQ(c_.closed.load(), 0);
}

TEST_F(StaggeredRace, AFailureStartsTheNextAtOnce) {
  Run(2);
  ASSERT_TRUE(c_.AwaitStarted(1));
  c_.Finish({0}, Contenders::End::kFail);
  ASSERT_TRUE(c_.AwaitStarted(2));  // no time passed on the race's clock
  c_.Finish({1}, Contenders::End::kSucceed);
  auto& won = Result();
  ASSERT_TRUE(won.has_value());
  EXPECT_EQ((*won)->id, 1);
}

TEST_F(StaggeredRace, OfTwoSuccessesOneWinsAndTheOtherIsClosed) {
  Run(2);
  ASSERT_TRUE(c_.AwaitStarted(1));
  ASSERT_TRUE(NextWait());
  clock_.Advance(kAttemptStagger);
  ASSERT_TRUE(c_.AwaitStarted(2));
  c_.Finish({0, 1}, Contenders::End::kSucceed);
  auto& won = Result();
  ASSERT_TRUE(won.has_value());
  for (int i = 0; i < 500 && c_.closed.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(c_.closed.load(), 1);  // the one that came second
  won->reset();
  EXPECT_EQ(c_.closed.load(), 2);
}

TEST_F(StaggeredRace, EveryFailureIsReportedWhenAllFail) {
  Run(2);
  ASSERT_TRUE(c_.AwaitStarted(1));
  c_.Finish({0}, Contenders::End::kFail);
  ASSERT_TRUE(c_.AwaitStarted(2));
  c_.Finish({1}, Contenders::End::kFail);
  auto& lost = Result();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().text(), "attempt 0 failed; attempt 1 failed");
}

TEST_F(StaggeredRace, TheLimitEndsTheRaceAndStopsEveryAttempt) {
  Run(2, 400ms);
  ASSERT_TRUE(c_.AwaitStarted(1));
  ASSERT_TRUE(NextWait());
  clock_.Advance(kAttemptStagger);
  ASSERT_TRUE(c_.AwaitStarted(2));
  ASSERT_EQ(NextWait(), 150ms);  // only the limit is left to wait for
  clock_.Advance(150ms);
  auto& lost = Result();
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().Is(core::ErrorKind::kTimeout)) << lost.error().text();
  EXPECT_TRUE(c_.AwaitStopped(2));
}

TEST(StaggeredRaceLate, ASuccessAfterTheRaceEndedIsClosed) {
  std::atomic<int> closed{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<RaceAttempt<Won>> list;
  list.push_back([&](AttemptStop&) -> core::Result<Won> {
    // Ignores being stopped, as an uninterruptible step (a name lookup) would.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return std::make_unique<Link>(0, closed);
  });
  auto lost = RunStaggeredRace(std::move(list), {.limit = 20ms});
  ASSERT_FALSE(lost.has_value());
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  for (int i = 0; i < 500 && closed.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(closed.load(), 1);
}

TEST(InterleaveFamilies, FamiliesTakeTurnsFromTheFirstAddresssFamily) {
  const auto A = [](const char* s) { return *core::IPAddr::Parse(s); };
  struct Case {
    const char* name;
    std::vector<core::IPAddr> in, want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"IPv6 first",
       {A("2001:db8::1"), A("2001:db8::2"), A("192.0.2.1"), A("192.0.2.2"), A("192.0.2.3")},
       {A("2001:db8::1"), A("192.0.2.1"), A("2001:db8::2"), A("192.0.2.2"), A("192.0.2.3")}},
      {"IPv4 first", {A("192.0.2.1"), A("2001:db8::1")}, {A("192.0.2.1"), A("2001:db8::1")}},
      {"one family", {A("192.0.2.2"), A("192.0.2.1")}, {A("192.0.2.2"), A("192.0.2.1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InterleaveFamilies(c.in), c.want);
  }
}

}  // namespace
}  // namespace hushway::net
