/*
 * Makes real TUN interfaces inside a network namespace and looks at them from the kernel's side:
 * netlink tells whether the link exists and how it is set, and UDP sockets carry traffic across
 * it. The fixture builds a namespace lab for each test and runs the body in its client namespace,
 * which keeps the interfaces and addresses out of the host's own network. Without root those tests
 * skip, and the MTU rule, which is plain arithmetic, still runs.
 */
#include "platform/linux/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "platform/linux/rtnetlink.h"
#include "tests/support/netns.h"

namespace hushway::platform {
namespace {

using testing::NetnsLab;

// 576 and 65535 are the edges that still pass unchanged; 575 and 65536, one step outside, already
// give 1400.
TEST(EffectiveMtu, FallsBackOutsideTheUsableRange) {
  const struct {
    std::int64_t in;
    int want;
  } cases[] = {{1300, 1300},  {576, 576}, {65535, 65535}, {575, 1400},
               {65536, 1400}, {0, 1400},  {-5, 1400}};
  for (const auto& c : cases) EXPECT_EQ(EffectiveMtu(c.in), c.want) << c.in;
}

// Opens its own netlink socket on each call, since a socket belongs to the network namespace its
// thread was in when it was made. An empty result stands for a failed query as well as for a
// missing interface.
std::optional<nl::LinkInfo> Link(const std::string& name) {
  auto rtnl = Rtnl::Open();
  if (!rtnl) return std::nullopt;
  auto l = rtnl->LinkByName(name);
  return l ? *l : std::nullopt;
}

// A UDP socket bound to addr:port (network order conversions done here).
int UdpSocket(const char* addr, int port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// An IPv4/UDP packet from src:sport to dst:dport (UDP checksum 0: none).
std::vector<std::uint8_t> UdpPacket(const char* src, const char* dst, int sport, int dport,
                                    std::string_view payload) {
  // 20 bytes of IPv4 header and 8 of UDP come before the payload; fields not set below stay zero.
  std::vector<std::uint8_t> p(28 + payload.size(), 0);
  // Version 4 and a header of 5 words, so no options.
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  ::inet_pton(AF_INET, src, &p[12]);
  ::inet_pton(AF_INET, dst, &p[16]);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += p[i] << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  p[20] = static_cast<std::uint8_t>(sport >> 8);
  p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8);
  p[23] = static_cast<std::uint8_t>(dport);
  // The UDP length counts its own 8-byte header: 12 for a payload of 4.
  const std::size_t ulen = 8 + payload.size();
  p[24] = static_cast<std::uint8_t>(ulen >> 8);
  p[25] = static_cast<std::uint8_t>(ulen);
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

class TunDeviceTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so no body ever uses a lab
  // that was not made.
  void SetUp() override {
    if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    lab_ = std::make_unique<NetnsLab>("t");
    ASSERT_TRUE(lab_->ok()) << "namespace lab could not be created";
  }
  // An ASSERT inside `fn` returns from `fn` alone; the test function goes on after this call.
  void InClient(const std::function<void()>& fn) { NetnsLab::RunIn(lab_->client(), fn); }
  std::unique_ptr<NetnsLab> lab_;
};

TEST_F(TunDeviceTest, CreatesTheInterfaceUpWithTheMtuRule) {
  InClient([] {
    const struct {
      std::int64_t mtu;
      std::uint32_t want;
    } cases[] = {{1300, 1300}, {100, 1400}, {70000, 1400}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.mtu);
      auto dev = newPlatformDevice("Hushway", c.mtu);
      ASSERT_TRUE(dev.has_value()) << dev.error().text();
      EXPECT_EQ((*dev)->Name(), "Hushway");
      auto link = Link("Hushway");
      ASSERT_TRUE(link.has_value());
      EXPECT_EQ(link->mtu, c.want);
      EXPECT_TRUE(link->flags & IFF_UP);
      // A cast sideways: TunDevice derives from both interfaces, but the factory returns it as an
      // engine::Device.
      auto* luid = dynamic_cast<engine::luidProvider*>(dev->get());
      ASSERT_NE(luid, nullptr);
      EXPECT_EQ(luid->LUID(), static_cast<std::uint64_t>(link->index));
      ASSERT_TRUE((*dev)->Close().has_value());
      EXPECT_FALSE(Link("Hushway").has_value()) << "closing must remove the interface";
    }
  });
}

// The kernel would send router solicitations and multicast reports from a link-local address
// into the tunnel; addresses the session gives the adapter still take.
TEST_F(TunDeviceTest, HasNoIpv6LinkLocalAddressButTakesGivenOnes) {
  InClient([] {
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    auto rtnl = Rtnl::Open();
    ASSERT_TRUE(rtnl.has_value());
    auto link = Link("Hushway");
    ASSERT_TRUE(link.has_value());
    // The query lists the IPv6 addresses of the whole namespace, so they are filtered down to this
    // link.
    const auto addressesOfLink = [&] {
      std::vector<std::string> out;
      auto all = rtnl->Addresses(AF_INET6);
      EXPECT_TRUE(all.has_value());
      for (const auto& a : all.value_or(std::vector<nl::AddrInfo>{})) {
        if (a.index == link->index) out.push_back(a.local.ToString());
      }
      return out;
    };
    // The link is already up, which is when the kernel would otherwise give it a link-local
    // address.
    EXPECT_EQ(addressesOfLink(), std::vector<std::string>{});
    // Parse masks the address, so the host address is put together by hand.
    const core::IPNet given{*core::IPAddr::Parse("2001:db8:8::2"), 64};
    ASSERT_TRUE(rtnl->AddAddress(link->index, given).has_value());
    EXPECT_EQ(addressesOfLink(), std::vector<std::string>{"2001:db8:8::2/64"});
    ASSERT_TRUE((*dev)->Close().has_value());
  });
}

TEST_F(TunDeviceTest, RemovesAStaleInterfaceFirst) {
  InClient([] {
    // A persistent TUN of our name, as a crashed run could leave behind.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The name's 7 characters and terminator fit the 16-byte field.
    std::strcpy(ifr.ifr_name, "Hushway");
    ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
    // Persistence makes the interface outlive the close of its only descriptor; without it there
    // would be nothing stale to remove.
    ASSERT_EQ(::ioctl(fd, TUNSETPERSIST, 1), 0);
    ::close(fd);
    auto stale = Link("Hushway");
    ASSERT_TRUE(stale.has_value());

    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    auto fresh = Link("Hushway");
    ASSERT_TRUE(fresh.has_value());
    // Attaching to the left-over interface would have kept its index, so a different one shows
    // that it was deleted and made anew.
    EXPECT_NE(fresh->index, stale->index);
    (void)(*dev)->Close();
    EXPECT_FALSE(Link("Hushway").has_value());
  });
}

TEST_F(TunDeviceTest, CarriesOnePacketPerReadAndWrite) {
  InClient([] {
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    auto rtnl = Rtnl::Open();
    ASSERT_TRUE(rtnl.has_value());
    // The reference form of the cast throws when the device has no LUID, so no null check is
    // needed.
    const int index = static_cast<int>(dynamic_cast<engine::luidProvider&>(**dev).LUID());
    ASSERT_TRUE(rtnl->AddAddress(index, {*core::IPAddr::Parse("10.200.0.1"), 24}).has_value());

    // Outgoing: a datagram to the tunnel's network comes out of Read as one IP packet.
    const int s = UdpSocket("10.200.0.1", 4000);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "10.200.0.2", &to.sin_addr);
    ASSERT_EQ(::sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    std::vector<std::uint8_t> buf(65535);
    std::vector<std::uint8_t> pkt;
    // The limit counts packets, not time: each Read blocks until something comes.
    for (int i = 0; i < 20 && pkt.empty(); ++i) {  // skip IPv6 router solicitations
      auto n = (*dev)->Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().text();
      // The top four bits of the first byte are the IP version.
      if (*n > 0 && buf[0] >> 4 == 4) pkt.assign(buf.begin(), buf.begin() + *n);
    }
    // 20 bytes of IPv4 header, 8 of UDP and 4 of payload.
    ASSERT_EQ(pkt.size(), 32u);
    EXPECT_EQ(pkt[9], IPPROTO_UDP);
    EXPECT_EQ(std::string(pkt.begin() + 28, pkt.end()), "ping");

    // Incoming: Write hands the kernel one packet, which reaches the bound socket.
    const auto in = UdpPacket("10.200.0.2", "10.200.0.1", 9, 4000, "pong");
    // Addresses and ports are those of the outgoing datagram swapped round, as in a reply.
    auto w = (*dev)->Write(in);
    ASSERT_TRUE(w.has_value()) << w.error().text();
    EXPECT_EQ(*w, in.size());
    pollfd pfd{s, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
    // Zero-filled, so the 4 received bytes are still a terminated string for the comparison below.
    char got[16] = {};
    EXPECT_EQ(::recv(s, got, sizeof got, 0), 4);
    EXPECT_STREQ(got, "pong");
    ::close(s);
  });
}

TEST_F(TunDeviceTest, ConcurrentWritesAllArrive) {
  InClient([] {
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    auto rtnl = Rtnl::Open();
    const int index = static_cast<int>(dynamic_cast<engine::luidProvider&>(**dev).LUID());
    ASSERT_TRUE(rtnl->AddAddress(index, {*core::IPAddr::Parse("10.200.0.1"), 24}).has_value());
    const int s = UdpSocket("10.200.0.1", 4001);
    ASSERT_GE(s, 0);
    // Nothing reads the socket until both writers are done, so its buffer has to hold all 400
    // datagrams at once.
    const int big = 1 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    constexpr int kPerThread = 200;
    auto writer = [&](char tag) {
      for (int i = 0; i < kPerThread; ++i) {
        // Each payload is unique, from a0 to b199, so the set's size below counts distinct
        // packets, and a repeated one cannot hide a lost one.
        const std::string payload = std::string(1, tag) + std::to_string(i);
        (void)(*dev)->Write(UdpPacket("10.200.0.2", "10.200.0.1", 9, 4001, payload));
      }
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    std::set<std::string> seen;
    char got[32];
    pollfd pfd{s, POLLIN, 0};
    // Ends after half a second with no datagram, so lost packets make the test fail rather than
    // hang.
    while (::poll(&pfd, 1, 500) == 1) {
      const ssize_t n = ::recv(s, got, sizeof got, 0);
      if (n > 0) seen.emplace(got, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(seen.size(), 2u * kPerThread);
    ::close(s);
  });
}

TEST_F(TunDeviceTest, CloseWakesABlockedRead) {
  InClient([] {
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    std::atomic<bool> returned{false};
    // Written by the reader thread and looked at here only after the join, so it needs no lock.
    core::Result<std::size_t> result = 0;
    std::thread reader([&] {
      std::vector<std::uint8_t> buf(65535);
      // IPv6 router solicitations may arrive first; keep reading until the error.
      do {
        result = (*dev)->Read(buf);
      } while (result.has_value());
      returned = true;
    });
    // Gives the reader time to block in poll, so that Close has to wake it rather than be noticed
    // on entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    ASSERT_TRUE((*dev)->Close().has_value());
    reader.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(core::ErrorKind::kClosed));
    EXPECT_FALSE(Link("Hushway").has_value());
    // A closed device refuses the packet before the kernel sees it, so the content of these 20
    // bytes does not matter.
    EXPECT_FALSE((*dev)->Write(std::vector<std::uint8_t>(20)).has_value());
  });
}

}  // namespace
}  // namespace hushway::platform
