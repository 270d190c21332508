#include "platform/windows/network_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace hushway::platform::windows {
namespace {

class RecordingListener : public engine::NetworkListener {
 public:
  explicit RecordingListener(std::uint64_t own) : own_(own) {}
  bool OwnsInterface(std::uint64_t luid) override { return own_ != 0 && luid == own_; }
  void NetworkChanged(const std::string& reason) override {
    std::lock_guard lock(mu_);
    reasons.push_back(reason);
  }
  std::vector<std::string> Reasons() {
    std::lock_guard lock(mu_);
    return reasons;
  }

 private:
  const std::uint64_t own_;
  std::mutex mu_;
  std::vector<std::string> reasons;
};

TEST(NetworkWatch, ChangesOnTheTunnelAdapterAreNotReported) {
  NetworkWatch watch(nullptr);
  auto engine = std::make_shared<RecordingListener>(0x6b00000123);
  watch.Watch(engine);
  watch.Notify(0x6b00000123, "interface");  // the adapter coming up
  watch.Notify(0x6b00000123, "address");    // its address
  watch.Notify(0x0600000007, "address");    // Wi-Fi
  watch.Notify(0, "interface");             // a row Windows did not supply
  watch.Notify(0, "resume");
  EXPECT_EQ(engine->Reasons(), (std::vector<std::string>{"address", "interface", "resume"}));
}

TEST(NetworkWatch, RegistersOnceAndTheLastListenerWins) {
  std::atomic<int> registrations{0};
  NetworkWatch watch([&] { ++registrations; });
  auto first = std::make_shared<RecordingListener>(0);
  auto second = std::make_shared<RecordingListener>(0);
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { watch.Watch(first); });
  for (auto& c : callers) c.join();
  watch.Watch(second);
  watch.Notify(7, "address");
  EXPECT_EQ(registrations, 1);
  EXPECT_TRUE(first->Reasons().empty());
  EXPECT_EQ(second->Reasons(), std::vector<std::string>{"address"});
}

TEST(NetworkWatch, AListenerThatIsGoneReceivesNothing) {
  NetworkWatch watch(nullptr);
  watch.Notify(0, "resume");  // before any Watch
  auto engine = std::make_shared<RecordingListener>(0);
  std::weak_ptr<RecordingListener> weak = engine;
  watch.Watch(engine);
  engine.reset();
  watch.Notify(0, "resume");
  EXPECT_TRUE(weak.expired());
}

TEST(NetworkWatch, OnlyResumeEventsCount) {
  EXPECT_TRUE(IsResumeEvent(18));  // PBT_APMRESUMEAUTOMATIC
  EXPECT_TRUE(IsResumeEvent(7));   // PBT_APMRESUMESUSPEND
  for (std::uint32_t other : {4u, 10u, 0x8013u, 0u}) EXPECT_FALSE(IsResumeEvent(other)) << other;
}

}  // namespace
}  // namespace hushway::platform::windows
