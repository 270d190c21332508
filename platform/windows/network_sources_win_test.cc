#include "platform/windows/network_sources_win.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace hushway::platform::windows {
namespace {

struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::string>> events;
  NetworkSources::Callback Callback() {
    return [this](std::uint64_t luid, const std::string& reason) {
      std::lock_guard lock(mu);
      events.emplace_back(luid, reason);
    };
  }
};

TEST(NetworkSources, RegistersAndCancels) {
  Seen seen;
  auto sources = NetworkSources::Start(seen.Callback());
  ASSERT_TRUE(sources);
  EXPECT_TRUE(sources->interfaces());
  EXPECT_TRUE(sources->addresses());
  if (!sources->resume()) {
    std::printf("note: this system offers no suspend/resume notification\n");
  }
  sources.reset();  // cancels every registration
}

TEST(NetworkSources, CallbacksPassTheRowsLUIDAndTheReason) {
  Seen seen;
  auto sources = NetworkSources::Start(seen.Callback());
  MIB_IPINTERFACE_ROW interfaceRow{};
  interfaceRow.InterfaceLuid.Value = 0x6b00000123;
  MIB_UNICASTIPADDRESS_ROW addressRow{};
  addressRow.InterfaceLuid.Value = 0x0600000007;
  NetworkSources::OnInterface(sources.get(), &interfaceRow, MibParameterNotification);
  NetworkSources::OnInterface(sources.get(), nullptr, MibInitialNotification);
  NetworkSources::OnAddress(sources.get(), &addressRow, MibAddInstance);
  NetworkSources::OnAddress(sources.get(), nullptr, MibDeleteInstance);
  EXPECT_EQ(NetworkSources::OnPower(sources.get(), 18, nullptr), 0u);  // resume automatic
  EXPECT_EQ(NetworkSources::OnPower(sources.get(), 4, nullptr), 0u);   // suspend: ignored
  EXPECT_EQ(NetworkSources::OnPower(sources.get(), 7, nullptr), 0u);   // resume suspend
  sources.reset();
  const std::vector<std::pair<std::uint64_t, std::string>> want = {{0x6b00000123, "interface"},
                                                                   {0, "interface"},
                                                                   {0x0600000007, "address"},
                                                                   {0, "address"},
                                                                   {0, "resume"},
                                                                   {0, "resume"}};
  std::lock_guard lock(seen.mu);
  // Real notifications from the system may be interleaved; ours come in this order.
  std::vector<std::pair<std::uint64_t, std::string>> ours;
  for (const auto& e : seen.events) {
    if (e.first == 0 || e.first == 0x6b00000123 || e.first == 0x0600000007) ours.push_back(e);
  }
  EXPECT_EQ(ours, want);
}

}  // namespace
}  // namespace hushway::platform::windows
