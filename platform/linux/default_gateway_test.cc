#include "platform/linux/default_gateway.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/netns.h"

namespace hushway::platform {
namespace {

using testing::NetnsLab;

// The first line a shell command prints, without its line end.
std::string FirstLine(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  std::array<char, 256> line{};
  if (!p || !std::fgets(line.data(), line.size(), p.get())) return "";
  std::string s(line.data());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The lab's client reaches everything through the gateway namespace: its default gateway is
// that namespace's address, with the link-layer address of its veth end once the client has
// spoken to it.
TEST(DefaultGateway, IsTheClientsDefaultRouteWithTheGatewaysLinkLayerAddress) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  NetnsLab lab("dg");
  ASSERT_TRUE(lab.ok());
  const std::string mac = FirstLine("ip -n " + lab.gateway() +
                                    " -o link show g0 | sed 's/.*link\\/ether \\([^ ]*\\).*/\\1/'");
  ASSERT_EQ(mac.size(), 17u) << mac;
  // One datagram makes the client resolve the gateway's link-layer address.
  ASSERT_EQ(
      std::system(
          ("ip netns exec " + lab.client() + " bash -c 'echo > /dev/udp/192.168.77.1/9'").c_str()),
      0);

  std::optional<app::LinkGateway> gw;
  for (int i = 0; i < 40 && !(gw && !gw->hardware.empty()); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    NetnsLab::RunIn(lab.client(), [&] { gw = DefaultGateway(); });
  }
  ASSERT_TRUE(gw.has_value());
  EXPECT_EQ(gw->address, "192.168.77.1");
  EXPECT_EQ(gw->hardware, mac);

  // Without a default route there is no network to name.
  ASSERT_EQ(std::system(("ip -n " + lab.client() + " route flush default").c_str()), 0);
  ASSERT_EQ(std::system(("ip -n " + lab.client() + " -6 route flush default").c_str()), 0);
  NetnsLab::RunIn(lab.client(), [&] { gw = DefaultGateway(); });
  EXPECT_FALSE(gw.has_value()) << gw->address;
}

}  // namespace
}  // namespace hushway::platform
