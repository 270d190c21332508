/*
 * Checks the dispatch with recording listeners: a table covers which changes get through, and a
 * sequence covers registration, replacement and expiry. Notify delivers on the calling thread, so
 * results are read right after it without waiting.
 */
#include "engine/network_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/recording_listener.h"

namespace hushway::engine {
namespace {

using testing::RecordingListener;

TEST(NetworkWatch, FiltersTheListenersOwnAdapterOnly) {
  struct Case {
    const char* name;
    std::uint64_t owned;
    std::uint64_t id;
    std::string reason;
    // False when a nonzero id equals owned: 12 against 12 is dropped, 3 against 12 gets through,
    // and 0 skips the ownership question.
    bool reaches;
  } cases[] = {
      {"change on the tunnel adapter", 12, 12, "address", false},
      {"the adapter's LUID coming up", 0x6b00000123, 0x6b00000123, "interface", false},
      {"change on another interface", 12, 3, "address", true},
      {"link change elsewhere", 12, 3, "interface", true},
      {"resume, not tied to an interface", 12, 0, "resume", true},
      {"no adapter: every interface reaches", 0, 12, "interface", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Watch tests the function before calling it, so a null one simply registers nothing.
    NetworkWatch watch(nullptr);
    auto listener = std::make_shared<RecordingListener>(c.owned);
    watch.Watch(listener);
    watch.Notify(c.id, c.reason);
    EXPECT_EQ(listener->Reasons(),
              c.reaches ? std::vector<std::string>{c.reason} : std::vector<std::string>{});
  }
}

TEST(NetworkWatch, RegistersOnceAndTheLastListenerReceives) {
  std::atomic<int> registrations{0};
  NetworkWatch watch([&] { ++registrations; });
  auto first = std::make_shared<RecordingListener>();
  auto second = std::make_shared<RecordingListener>();
  watch.Notify(3, "address");  // nobody watched yet: dropped quietly
  std::vector<std::thread> callers;
  // The calls race for the once_flag; all set the same listener, so their order does not matter.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { watch.Watch(first); });
  for (auto& c : callers) c.join();
  watch.Watch(second);
  watch.Notify(3, "address");
  EXPECT_EQ(registrations, 1);
  EXPECT_TRUE(first->Reasons().empty());
  EXPECT_EQ(second->Reasons(), std::vector<std::string>{"address"});

  std::weak_ptr<RecordingListener> gone = second;
  second.reset();  // a listener that is gone receives nothing and breaks nothing
  // Id 0 would reach any living listener, so first staying empty shows there is no return to an
  // earlier one.
  watch.Notify(0, "resume");
  // Holds only if the watch kept no owning reference of its own.
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(first->Reasons().empty());
}

}  // namespace
}  // namespace hushway::engine
