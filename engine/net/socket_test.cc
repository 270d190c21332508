// Socket behaviour the portable layers rely on where the platforms' defaults differ (Linux
// sockets against Winsock), checked through the public classes on real loopback sockets.
// These run in the Linux build and, under Wine, in the Windows build.
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/net/resolve.h"
#include "engine/net/tcp_conn.h"
#include "engine/net/udp_socket.h"
#include "tests/support/under_wine.h"

namespace hushway::net {
namespace {

using namespace std::chrono_literals;

const core::IPAddr kLoopback = core::IPAddr::V4({127, 0, 0, 1});

std::vector<std::uint8_t> Numbered(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; i++) v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

std::unique_ptr<UdpSocket> OpenUdp() {
  auto s = UdpSocket::Open(kLoopback);
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

SocketAddr To(const UdpSocket& s) { return {kLoopback, s.LocalAddr().port}; }

TEST(SocketBehaviour, DatagramLongerThanTheBufferIsCutAndTheNextArrivesWhole) {
  struct Case {
    std::size_t buf, sent, want;
  } const cases[] = {{16, 100, 16}, {100, 100, 100}, {200, 100, 100}, {1, 1200, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "buffer " << c.buf << ", datagram " << c.sent);
    auto a = OpenUdp(), b = OpenUdp();
    ASSERT_TRUE(a && b);
    const auto first = Numbered(c.sent, 1), second = Numbered(8, 200);
    ASSERT_TRUE(a->SendTo(first, To(*b)));
    ASSERT_TRUE(a->SendTo(second, To(*b)));

    std::vector<std::uint8_t> buf(c.buf);
    SocketAddr from;
    auto n = b->RecvFrom(buf, from, After(5s));
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_EQ(*n, c.want);
    EXPECT_EQ(std::vector(buf.begin(), buf.begin() + c.want),
              std::vector(first.begin(), first.begin() + c.want));
    EXPECT_EQ(from, To(*a));

    std::vector<std::uint8_t> next(64);
    n = b->RecvFrom(next, from, After(5s));
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(std::vector(next.begin(), next.begin() + *n), second);
  }
}

// Where the system segments a run of datagrams for us and where it does not (Winsock), the
// receiver gets the same datagrams.
TEST(SocketBehaviour, ARunOfSegmentsArrivesAsSeparateDatagrams) {
  struct Case {
    std::vector<std::size_t> sizes;
  } const cases[] = {{{1200, 1200, 1200, 500}}, {{1200, 1200}}, {{700}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sizes.size() << " datagrams");
    auto a = OpenUdp(), b = OpenUdp();
    ASSERT_TRUE(a && b);
    std::vector<std::uint8_t> run;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const auto d = Numbered(c.sizes[i], static_cast<std::uint8_t>(i * 50));
      run.insert(run.end(), d.begin(), d.end());
    }
    ASSERT_TRUE(a->SendSegments(run, c.sizes[0], To(*b)));
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      std::vector<std::uint8_t> buf(2048);
      SocketAddr from;
      auto n = b->RecvFrom(buf, from, After(5s));
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(std::vector(buf.begin(), buf.begin() + *n),
                Numbered(c.sizes[i], static_cast<std::uint8_t>(i * 50)));
    }
  }
}

TEST(SocketBehaviour, PortUnreachableFromAnEarlierSendDoesNotFailTheNextReceive) {
  auto a = OpenUdp(), gone = OpenUdp(), peer = OpenUdp();
  ASSERT_TRUE(a && gone && peer);
  const SocketAddr closed = To(*gone);
  gone.reset();
  const auto probe = Numbered(4, 1);
  ASSERT_TRUE(a->SendTo(probe, closed));  // answered by ICMP port unreachable
  ASSERT_TRUE(peer->SendTo(probe, To(*a)));
  std::vector<std::uint8_t> buf(16);
  SocketAddr from;
  auto n = a->RecvFrom(buf, from, After(5s));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(from, To(*peer));
}

TEST(SocketBehaviour, CloseFromAnotherThreadEndsABlockedReceive) {
  auto a = OpenUdp();
  ASSERT_TRUE(a);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    a->Close();
  });
  std::vector<std::uint8_t> buf(16);
  SocketAddr from;
  auto n = a->RecvFrom(buf, from, kNoDeadline);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(core::ErrorKind::kClosed)) << n.error().text();
}

// A wake ends as many waits as it names, whatever they wait for, and is then spent.
TEST(SocketBehaviour, AWakeEndsAsManyWaitsAsItNamesAndIsThenSpent) {
  auto h = sys::Open(kLoopback, sys::Kind::kDatagram);
  ASSERT_TRUE(h) << h.error().text();
  const sys::Handle waker = sys::OpenWaker();
  if (waker == sys::kInvalidHandle) {
    sys::Close(*h);
    GTEST_SKIP() << "this system has no waker";
  }
  const auto wait = [&] {
    auto ready = sys::Poll(*h, sys::kReadable, waker, -1);
    EXPECT_TRUE(ready && !*ready);
  };
  std::thread first(wait);
  std::thread second(wait);
  sys::Wake(waker, 2);
  first.join();
  second.join();
  const auto start = std::chrono::steady_clock::now();
  auto ready = sys::Poll(*h, sys::kReadable, waker, 30);
  EXPECT_TRUE(ready && !*ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms) << "a spent wake ended a wait";
  sys::Close(waker);
  sys::Close(*h);
}

// A refusal must be reported when it happens: a platform whose poll missed it would leave
// the dial waiting out its whole deadline and then report a time-out.
TEST(SocketBehaviour, RefusedDialFailsWithTheRefusalNotATimeout) {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().text();
  const std::string addr = (*listener)->LocalAddr().ToString();
  listener->reset();
  auto dial = DialTCP(addr, 20s);
  ASSERT_FALSE(dial);
  EXPECT_FALSE(dial.error().Is(core::ErrorKind::kTimeout)) << dial.error().text();
  EXPECT_TRUE(dial.error().Is(core::ErrorKind::kConnectionRefused)) << dial.error().text();
}

// A peer that resets the stream is told apart from one that ends it: a filter that cuts
// connections resets them.
TEST(SocketBehaviour, AResetStreamFailsThePeersReadAsAResetNotAnEnd) {
  // Wine ends the stream in order when a socket set to linger for 0 s is closed.
  if (hushway::testing::UnderWine()) GTEST_SKIP() << "Wine sends no reset for an abortive close";
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().text();
  auto client = DialTCP((*listener)->LocalAddr().ToString(), 5s);
  ASSERT_TRUE(client) << client.error().text();
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server) << server.error().text();
  (*server)->Abort();
  server->reset();
  (*client)->SetReadDeadline(After(5s));
  std::uint8_t buf[16];
  auto n = (*client)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(core::ErrorKind::kConnectionReset)) << n.error().text();
}

TEST(SocketBehaviour, IPv6AnyListenerAcceptsIPv4Clients) {
  auto listener = TcpListener::Listen("[::]:0");
  ASSERT_TRUE(listener) << listener.error().text();
  const auto port = std::to_string((*listener)->LocalAddr().port);
  std::unique_ptr<TcpConn> server;
  std::thread accept([&] {
    auto c = (*listener)->Accept();
    if (c) server = std::move(*c);
  });
  auto client = DialTCP("127.0.0.1:" + port, 5s);
  if (!client) (*listener)->Close();
  accept.join();
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(server);
  ASSERT_TRUE(WriteString(**client, "v4"));
  std::uint8_t buf[2];
  auto n = server->Read(buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(buf, buf + *n), std::string("v4").substr(0, *n));
}

// Runs in a process of its own under ctest, so the lookup is the first socket call made:
// the platform layer must get the socket library ready by itself.
TEST(SocketBehaviour, LocalhostResolvesToALoopbackAddress) {
  auto addrs = Resolve("localhost", 10s);
  ASSERT_TRUE(addrs) << addrs.error().text();
  ASSERT_FALSE(addrs->empty());
  for (const core::IPAddr& ip : *addrs) {
    EXPECT_TRUE(ip == kLoopback || ip.ToString() == "::1") << ip.ToString();
  }
}

}  // namespace
}  // namespace hushway::net
