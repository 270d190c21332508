// The TUN packet side inside a network namespace of the lab (root only): a client's echo
// request to the gateway's own tunnel address goes into the kernel through the device, and
// the kernel's answer comes back out of it to the tunnel of the client it is addressed to.
#include <gtest/gtest.h>

#include "engine/cstp.h"
#include "engine/net/ip_checksum.h"
#include "engine/net/pipe.h"
#include "tests/support/netns.h"
#include "tests/support/read_frame.h"
#include "tools/gateway/responder.h"
#include "tools/gateway/tun_side.h"

namespace hushway::gateway {
namespace {

std::vector<std::uint8_t> EchoTo(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst) {
  std::vector<std::uint8_t> p = {0x45, 0, 0, 32, 0, 1, 0, 0, 64, 1, 0, 0, src[0], src[1], src[2],
                                 src[3], dst[0], dst[1], dst[2], dst[3], 8, 0, 0, 0, 0x12, 0x34,
                                 0, 1, 't', 'u', 'n', '!'};
  const std::uint16_t ip = net::Checksum(std::span(p).first(20));
  p[10] = ip >> 8;
  p[11] = ip & 0xff;
  const std::uint16_t icmp = net::Checksum(std::span(p).subspan(20));
  p[22] = icmp >> 8;
  p[23] = icmp & 0xff;
  return p;
}

TEST(TunSide, KernelAnswersReachTheClientsTunnel) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  testing::NetnsLab lab("gt");
  ASSERT_TRUE(lab.ok());
  testing::NetnsLab::RunIn(lab.gateway(), [&] {
    auto side = TunSide::Open("hwgw-tun", *core::IPNet::Parse("10.8.0.0/24"));
    ASSERT_TRUE(side.has_value()) << side.error().text();

    auto [client, server] = net::Pipe();
    std::shared_ptr<net::Conn> serverConn(std::move(server));
    net::BufferedReader serverReader(*serverConn);
    Faults faults;
    auto tunnel = std::make_shared<Tunnel>(serverConn, serverReader,
                                           *core::IPAddr::Parse("10.8.0.2"), faults,
                                           std::chrono::hours(1));
    (*side)->Attach(tunnel);
    const auto echo = EchoTo({10, 8, 0, 2}, {10, 8, 0, 1});
    const std::span<const std::uint8_t> packets[] = {echo};
    (*side)->FromClient(packets, *tunnel);

    net::BufferedReader clientReader(*client);
    client->SetReadDeadline(net::After(std::chrono::seconds(5)));
    auto frame = testing::ReadOneFrame(clientReader);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    ASSERT_EQ(frame->type, engine::frameData);
    ASSERT_EQ(frame->payload.size(), 32u);
    const auto& r = frame->payload;
    EXPECT_EQ(r[20], 0);  // echo reply
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + 12, r.begin() + 20),
              (std::vector<std::uint8_t>{10, 8, 0, 1, 10, 8, 0, 2}));
    (*side)->Detach(tunnel);
  });
}

}  // namespace
}  // namespace hushway::gateway
