// The QUIC client against the gateway's ngtcp2/GnuTLS server on loopback: both profiles on
// both address families, certificate refusals, a silent server, a HelloRetryRequest.
#include "engine/quic/quic_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "engine/dialer.h"
#include "engine/net/udp_socket.h"
#include "engine/quic/key_share.h"
#include "tests/support/tls_peer.h"
#include "tools/gateway/quic_server.h"

namespace hushway::quic {
namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::Identity;
using testsupport::KeyType;
using testsupport::ScopedTrust;
using testsupport::TestCA;

// QuicLoopback puts this name in the server's certificate and Dial verifies it by default, so a
// test that gives no name of its own passes the name check.
constexpr char kName[] = "gw.hushway.test";

// What a test may vary about the server. The order of the fields matters to the tests' designated
// initialisers, which name the one field they change and leave the others at these defaults.
struct ServerSetup {
  IpFamily family = IpFamily::kV4;
  KeyType key = KeyType::kEcP256;
  std::vector<std::string> groups = {"GROUP-X25519", "GROUP-SECP256R1", "GROUP-SECP384R1"};
};

// A gateway server on loopback together with the settings to dial it. Each Dial opens a new client
// socket, so one instance can serve several connections in turn. It owns the server, so tests
// declare it before their connections, which are then destroyed first.
class QuicLoopback {
 public:
  explicit QuicLoopback(const TestCA& ca, ServerSetup setup = {}) : setup_(setup) {
    // A partial wildcard too: clients must not take it for any name.
    const Identity id = ca.Issue({kName, "127.0.0.1", "::1", "gw*.hushway.test"}, setup.key);
    gateway::QuicServerOptions o;
    // Port 0 lets the system pick a free port, which Dial later learns from the server's
    // Address().
    o.listen = setup.family == IpFamily::kV4 ? "127.0.0.1:0" : "[::1]:0";
    o.cert_pem = id.CertPem();
    o.key_pem = id.KeyPem();
    o.groups = setup.groups;
    auto server = gateway::QuicServer::Start(o);
    EXPECT_TRUE(server.has_value()) << server.error().text();
    server_ = std::move(*server);
    // Kept so that the refusal test can pin exactly the certificate this server presents.
    leaf_pin_ = id.CertSha256Hex();
  }

  core::Result<std::unique_ptr<QuicConnection>> Dial(
      std::string_view profile_name, std::string server_name = kName,
      CertificatePolicy policy = {}, core::Duration limit = std::chrono::seconds(5)) {
    // With a relay set, the client treats the relay's address as its peer; otherwise it goes
    // straight to the server.
    const net::SocketAddr to = via_.value_or(server_->Address());
    auto profile = FindProfile(profile_name, setup_.family);
    if (!profile) return core::Fail(profile.error());
    auto socket = net::UdpSocket::Open(to.ip);
    if (!socket) return core::Fail(socket.error());
    QuicSettings s;
    s.profile = *profile;
    s.server_name = std::move(server_name);
    s.certificates = std::move(policy);
    // The limit becomes a deadline at this point, so looking up the profile and opening the socket
    // do not use up any of it.
    return QuicConnection::Dial(std::move(*socket), to, std::move(s), net::After(limit));
  }

  gateway::QuicServer& server() { return *server_; }
  const std::string& leaf_pin() const { return leaf_pin_; }
  // Later dials go to `relay`, which passes them on to the server.
  void DialVia(net::SocketAddr relay) { via_ = relay; }

 private:
  ServerSetup setup_;
  std::optional<net::SocketAddr> via_;
  std::unique_ptr<gateway::QuicServer> server_;
  std::string leaf_pin_;
};

// A path between one client and the server that silently drops the 1-RTT packets above a
// size, set for each direction at any time: a path with a smaller MTU, or (at 0) an outage.
class LossyPath {
 public:
  // The front socket faces the client and the back socket faces the server. Each pump reads one
  // and sends from the other, so either end sees the relay as its peer. The threads start last,
  // because each pump uses both sockets.
  explicit LossyPath(net::SocketAddr server) : server_(server) {
    auto front = net::UdpSocket::Open(server.ip);
    auto back = net::UdpSocket::Open(server.ip);
    EXPECT_TRUE(front && back);
    front_ = std::move(*front);
    back_ = std::move(*back);
    up_ = std::thread([this] { Pump(*front_, true); });
    down_ = std::thread([this] { Pump(*back_, false); });
  }
  ~LossyPath() {
    // A pump notices the flag at the latest when its 50 ms receive runs out. Both must be joined
    // here, before the sockets they use are destroyed.
    stop_ = true;
    up_.join();
    down_.join();
  }
  net::SocketAddr Address() const { return {server_.ip, front_->LocalAddr().port}; }
  // The limits are atomic, so a test can change them while the pumps run. A packet of exactly the
  // limit still passes: at 1300, 1300 bytes get through and 1301 are dropped.
  void LimitUp(std::size_t bytes) { up_limit_ = bytes; }
  void LimitDown(std::size_t bytes) { down_limit_ = bytes; }

 private:
  void Pump(net::UdpSocket& from, bool up) {
    // Larger than any UDP payload, so no datagram is cut short on its way through.
    Bytes buf(65536);
    while (!stop_) {
      net::SocketAddr sender;
      // The short deadline makes the loop look at stop_ regularly even when the path is idle. An
      // error is treated like a time-out: try again.
      auto n = from.RecvFrom(buf, sender, net::After(std::chrono::milliseconds(50)));
      if (!n) continue;
      const std::span<const uint8_t> d(buf.data(), *n);
      // QUIC clears the top bit of the first byte in 1-RTT packets and sets it in the long headers
      // of the handshake. Long-header datagrams therefore pass at any limit, and a connection can
      // be set up over a path that is already restricted. A datagram holding several packets is
      // judged by its first.
      const bool short_header = !d.empty() && (d[0] & 0x80) == 0;
      if (short_header && d.size() > (up ? up_limit_ : down_limit_).load()) continue;
      // The up pump writes client_ and the down pump reads it. The server answers what came
      // through here, so the up pump has recorded the client before there is anything to send
      // back.
      std::lock_guard lock(mu_);
      // Replies go to whoever sent last, which is why the path serves one client at a time.
      if (up) client_ = sender;
      (void)(up ? back_->SendTo(d, server_) : front_->SendTo(d, client_));
    }
  }

  const net::SocketAddr server_;
  std::unique_ptr<net::UdpSocket> front_, back_;
  std::atomic<std::size_t> up_limit_{SIZE_MAX}, down_limit_{SIZE_MAX};
  std::mutex mu_;
  net::SocketAddr client_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread up_, down_;
};

// A loopback server that clients reach through a LossyPath.
struct LossyLoopback {
  explicit LossyLoopback(const TestCA& ca) : loop(ca), path(loop.server().Address()) {
    loop.DialVia(path.Address());
  }
  QuicLoopback loop;
  LossyPath path;
};

// Collects reads until a newline has come, since a stream may deliver a line in pieces. Anything
// that arrived behind the newline is returned too, so callers wait for one line's echo before they
// write the next. A failed read marks the test as failed and returns what was collected so far.
std::string ReadLine(net::Conn& c) {
  std::string line;
  uint8_t b[256];
  while (line.find('\n') == std::string::npos) {
    auto n = c.Read(b);
    if (!n) {
      ADD_FAILURE() << n.error().text();
      break;
    }
    line.append(reinterpret_cast<const char*>(b), *n);
  }
  return line;
}

// Handshake, a line on the stream, datagrams both ways.
void ExerciseConnection(QuicConnection& conn) {
  // The ASSERTs in this helper leave the helper alone; the calling test carries on after a failure
  // here.
  auto stream = conn.OpenBidiStream(net::After(std::chrono::seconds(2)));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  ASSERT_TRUE(net::WriteString(**stream, "token-1234\n").has_value());
  (*stream)->SetReadDeadline(net::After(std::chrono::seconds(3)));
  EXPECT_EQ(ReadLine(**stream), "token-1234\n");
  (*stream)->SetReadDeadline(net::kNoDeadline);

  // The largest datagram sent below is 1350 bytes and has to fit one packet.
  ASSERT_GE(conn.MaxDatagramSize(), 1350u);
  // Datagrams may arrive in any order, so the two sides are compared as multisets, in which a
  // duplicate would still show.
  std::multiset<Bytes> sent;
  for (std::size_t size : {std::size_t{4}, std::size_t{20}, std::size_t{576}, std::size_t{1350}}) {
    Bytes d(size);
    // The contents depend on both size and position, so a cut or mixed-up echo does not match. The
    // first bytes, for example, are 4, 20, 64 (576 mod 256) and 70 (1350 mod 256).
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(i * 7 + size);
    ASSERT_TRUE(conn.SendDatagram(d).has_value());
    sent.insert(d);
  }
  std::multiset<Bytes> echoed;
  // Nothing is sent again, so one lost datagram leaves the set short and the receive below fails
  // after 3 seconds.
  while (echoed.size() < sent.size()) {
    auto d = conn.ReceiveDatagram(net::After(std::chrono::seconds(3)));
    ASSERT_TRUE(d.has_value()) << d.error().text();
    echoed.insert(*d);
  }
  EXPECT_EQ(echoed, sent);
  stream->reset();
}

class QuicInterop : public ::testing::Test {
 protected:
  // Declared before trust_, which is built from it and is destroyed first.
  TestCA ca_;
  ScopedTrust trust_{ca_};
};

TEST_F(QuicInterop, BothProfilesOnBothFamilies) {
  struct Case {
    const char* profile;
    IpFamily family;
  };
  for (const Case& c : {Case{"chrome115", IpFamily::kV4}, Case{"chrome115", IpFamily::kV6},
                        Case{"chrome146", IpFamily::kV4}, Case{"chrome146", IpFamily::kV6}}) {
    SCOPED_TRACE(std::string(c.profile) + (c.family == IpFamily::kV4 ? " IPv4" : " IPv6"));
    // A new server for each case, so that the handshake count at the end covers this one dial.
    QuicLoopback loop(ca_, {.family = c.family});
    auto conn = loop.Dial(c.profile);
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    const HandshakeInfo info = (*conn)->info();
    EXPECT_EQ(info.alpn, "h3");
    EXPECT_EQ(info.group, kGroupX25519);  // the server knows no ML-KEM and takes the X25519 share
    EXPECT_FALSE(info.hello_retried);
    ExerciseConnection(**conn);
    (*conn)->CloseWithError(0, "");
    EXPECT_EQ(loop.server().Handshakes(), 1);
  }
}

// TLS 1.3 lets an RSA key sign the handshake with PSS padding and not with the older PKCS #1 v1.5,
// so a completed dial shows that the client accepts such a signature.
TEST_F(QuicInterop, RsaCertificateSignsWithPss) {
  QuicLoopback loop(ca_, {.key = KeyType::kRsa2048});
  auto conn = loop.Dial("chrome146");
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  ExerciseConnection(**conn);
}

TEST_F(QuicInterop, IpLiteralNameVerifiesAgainstTheIpAddress) {
  QuicLoopback loop(ca_);
  // This literal is among the certificate's names, but the client does not send it to the server,
  // so it matters for verification alone.
  auto conn = loop.Dial("chrome115", "127.0.0.1");
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
}

TEST_F(QuicInterop, HelloRetryRequestForAGroupWithoutShare) {
  for (const char* profile : {"chrome115", "chrome146"}) {
    SCOPED_TRACE(profile);
    // Neither profile offers a key share for the server's single group. The server has to ask for
    // one with a HelloRetryRequest, and the client's second hello must carry a P-384 share.
    QuicLoopback loop(ca_, {.groups = {"GROUP-SECP384R1"}});
    auto conn = loop.Dial(profile);
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    const HandshakeInfo info = (*conn)->info();
    EXPECT_TRUE(info.hello_retried);
    EXPECT_EQ(info.group, kGroupSecp384r1);
    ExerciseConnection(**conn);
  }
}

TEST_F(QuicInterop, RefusesCertificatesThatDoNotCheckOut) {
  QuicLoopback loop(ca_);
  const std::string pin = loop.leaf_pin();
  // The pin is captured by value because the check runs during a later dial, long after this call
  // has returned. The check passes verifyPin a chain of one certificate, the leaf.
  const auto pinned = [](std::string p) {
    return CertificatePolicy{.pin_check = [p](std::span<const uint8_t> leaf) {
      return engine::verifyPin({{leaf.begin(), leaf.end()}}, p);
    }};
  };
  struct Case {
    const char* name;
    std::string server_name;
    CertificatePolicy policy;
    bool trust;
    const char* error;  // empty: the dial succeeds
  };
  // Wrong names and unknown CAs share one error text, while a pin mismatch has its own. The last
  // two cases show that a matching pin stands in for a known CA, and that the insecure setting
  // lifts the name check as well.
  const Case cases[] = {
      {"wrong name", "other.hushway.test", {}, true, "does not verify"},
      {"partial wildcard", "gw2.hushway.test", {}, true, "does not verify"},
      {"unknown CA", kName, {}, false, "does not verify"},
      {"wrong pin", kName, pinned(std::string(64, 'a')), true, "certificate pin mismatch"},
      {"right pin, unknown CA", kName, pinned("sha256:" + pin), false, ""},
      {"insecure, unknown CA, wrong name", "other.hushway.test", {.insecure = true, .pin_check = {}},
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives until the end of the loop body, so the foreign CA applies to this dial alone.
    std::optional<ScopedTrust> other;
    if (!c.trust) other.emplace(TestCA("Somebody Else"));
    auto conn = loop.Dial("chrome146", c.server_name, c.policy);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(conn.has_value()) << conn.error().text();
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_NE(conn.error().text().find(c.error), std::string::npos) << conn.error().text();
      // A refusal must come from the check itself and not from the 5 second dial limit running
      // out.
      EXPECT_FALSE(conn.error().Is(core::ErrorKind::kTimeout)) << conn.error().text();
    }
  }
  // The server hears of each refusal as an alert, not a time-out (on its own thread, so soon).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (loop.server().Errors().size() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(loop.server().Errors().size(), 3u);
}

TEST(QuicDial, SilentServerFailsAtTheDeadline) {
  // Open but never read: because the port exists, the system reports no unreachable port, which
  // could end the dial early with a different error.
  auto sink = net::UdpSocket::Open(*core::IPAddr::Parse("127.0.0.1"));
  ASSERT_TRUE(sink.has_value());
  const net::SocketAddr to{*core::IPAddr::Parse("127.0.0.1"), (*sink)->LocalAddr().port};
  auto socket = net::UdpSocket::Open(to.ip);
  ASSERT_TRUE(socket.has_value());
  QuicSettings s;
  s.profile = *FindProfile("chrome146", IpFamily::kV4);
  s.server_name = kName;
  const auto start = std::chrono::steady_clock::now();
  auto conn = QuicConnection::Dial(std::move(*socket), to, s, net::After(std::chrono::milliseconds(300)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Is(core::ErrorKind::kTimeout)) << conn.error().text();
  // The lower bound shows that the dial does not give up early; the upper one leaves 1.2 seconds
  // of slack for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST_F(QuicInterop, ClosedConnectionFailsEveryCall) {
  QuicLoopback loop(ca_);
  auto conn = loop.Dial("chrome115");
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  (*conn)->CloseWithError(7, "bye");
  EXPECT_FALSE((*conn)->SendDatagram(Bytes(10)).has_value());
  // The second allowed here is not meant to pass: the call must report the closure, not a
  // time-out.
  auto d = (*conn)->ReceiveDatagram(net::After(std::chrono::seconds(1)));
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(core::ErrorKind::kClosed)) << d.error().text();
  // Without a deadline, this call would hang the test if it waited for a stream on the closed
  // connection.
  EXPECT_FALSE((*conn)->OpenBidiStream(net::kNoDeadline).has_value());
}

TEST_F(QuicInterop, ReceiveTimesOutAtItsDeadline) {
  QuicLoopback loop(ca_);
  auto conn = loop.Dial("chrome146");
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  auto d = (*conn)->ReceiveDatagram(net::After(std::chrono::milliseconds(100)));
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(core::ErrorKind::kTimeout));
  // Opening a stream also shows that a receive which timed out leaves the connection usable.
  // Nothing is written to the stream, so there is no echo and the read has to end at its own
  // deadline.
  auto stream = (*conn)->OpenBidiStream(net::kNoDeadline);
  ASSERT_TRUE(stream.has_value());
  (*stream)->SetReadDeadline(net::After(std::chrono::milliseconds(100)));
  uint8_t b[8];
  auto n = (*stream)->Read(b);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(core::ErrorKind::kTimeout));
}

TEST_F(QuicInterop, DatagramTooLargeIsRefused) {
  QuicLoopback loop(ca_);
  auto conn = loop.Dial("chrome146");
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  // One byte over the limit, the smallest size that must be refused.
  auto ok = (*conn)->SendDatagram(Bytes((*conn)->MaxDatagramSize() + 1));
  ASSERT_FALSE(ok.has_value());
  EXPECT_NE(ok.error().text().find("does not fit"), std::string::npos);
}

// The server's echo of a datagram that no packet on the path can carry is lost, as any
// packet too large for a path is; the echoes behind it still come through.
TEST_F(QuicInterop, AnEchoTooLargeForThePathDoesNotHoldUpTheOthers) {
  LossyLoopback lossy(ca_);
  lossy.path.LimitDown(1300);
  auto conn = lossy.loop.Dial("chrome146");
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  QuicConnection& c = **conn;
  ASSERT_TRUE(c.SendDatagram(Bytes(1350, 1)).has_value());
  const Bytes small(100, 2);
  ASSERT_TRUE(c.SendDatagram(small).has_value());
  auto d = c.ReceiveDatagram(net::After(std::chrono::seconds(3)));
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(*d, small);
}

// An outage swallows more than a congestion window of datagrams in one direction. Packets of
// datagrams alone arm no loss timer, so unless the sender keeps one armed it never learns
// that its window emptied, and stops sending for good.
TEST_F(QuicInterop, EachEndSendsAgainAfterAnOutageSwallowedAWindowOfDatagrams) {
  using namespace std::chrono_literals;
  for (const bool down : {true, false}) {
    SCOPED_TRACE(down ? "the server's echoes lost" : "the client's datagrams lost");
    LossyLoopback lossy(ca_);
    LossyPath& path = lossy.path;
    auto conn = lossy.loop.Dial("chrome146");
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    QuicConnection& c = **conn;
    std::this_thread::sleep_for(100ms);  // what the handshake left in flight is acknowledged
    down ? path.LimitDown(0) : path.LimitUp(0);
    for (int i = 0; i < 300; ++i) (void)c.SendDatagram(Bytes(1000, 1), net::After(10ms));
    std::this_thread::sleep_for(200ms);
    path.LimitDown(SIZE_MAX);
    path.LimitUp(SIZE_MAX);

    const Bytes probe(100, 2);
    bool echoed = false;
    for (const auto until = std::chrono::steady_clock::now() + 3s;
         !echoed && std::chrono::steady_clock::now() < until;) {
      (void)c.SendDatagram(probe, net::After(20ms));
      for (auto d = c.ReceiveDatagram(net::After(20ms)); d && !echoed;
           d = c.ReceiveDatagram(net::After(1ms))) {
        echoed = *d == probe;
      }
    }
    EXPECT_TRUE(echoed);
  }
}

// The peer's acknowledgements of datagrams are counted as they arrive: all of a burst on a good
// path, none while the way back swallows them.
TEST_F(QuicInterop, DatagramsThePeerAcknowledgesAreCounted) {
  using namespace std::chrono_literals;
  LossyLoopback lossy(ca_);
  auto conn = lossy.loop.Dial("chrome146");
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  QuicConnection& c = **conn;
  const auto acked = [&](uint64_t n) {
    for (const auto until = std::chrono::steady_clock::now() + 3s;
         c.DatagramsAcked() < n && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    return c.DatagramsAcked();
  };
  EXPECT_EQ(c.DatagramsAcked(), 0u);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.SendDatagram(Bytes(500, 1)).has_value());
  EXPECT_EQ(acked(20), 20u);

  lossy.path.LimitDown(0);
  for (int i = 0; i < 20; ++i) (void)c.SendDatagram(Bytes(500, 1), net::After(10ms));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.DatagramsAcked(), 20u);
}

// One thread sends datagrams while another receives them and a third uses the stream.
TEST_F(QuicInterop, SenderReceiverAndStreamThreadsAtOnce) {
  QuicLoopback loop(ca_);
  auto conn = loop.Dial("chrome146");
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  QuicConnection& c = **conn;
  constexpr int kCount = 300;
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) {
      Bytes d(200, static_cast<uint8_t>(i));
      EXPECT_TRUE(c.SendDatagram(d).has_value());
    }
  });
  std::atomic<int> received{0};
  std::thread receiver([&] {
    while (true) {
      auto d = c.ReceiveDatagram(net::After(std::chrono::seconds(1)));
      // A second of silence is the sign that the echoes are over, as a lost datagram would make
      // waiting for a fixed count hang.
      if (!d) break;
      ++received;
    }
  });
  auto stream = c.OpenBidiStream(net::kNoDeadline);
  ASSERT_TRUE(stream.has_value());
  for (int i = 0; i < 20; ++i) {
    const std::string line = fmt::format("line {}\n", i);
    ASSERT_TRUE(net::WriteString(**stream, line).has_value());
    (*stream)->SetReadDeadline(net::After(std::chrono::seconds(3)));
    // Each line is read back before the next is written, so the echo holds exactly one line.
    EXPECT_EQ(ReadLine(**stream), line);
  }
  // Both threads use the connection and the counter by reference, so they must end before the
  // count is judged and the connection goes away.
  sender.join();
  receiver.join();
  // Datagrams may be lost when a socket buffer overflows on a busy machine; the point here is
  // that all three threads got through without failing each other.
  EXPECT_GT(received.load(), 0);
  // The server echoes a datagram once, so a higher count would mean duplicates were delivered.
  EXPECT_LE(received.load(), kCount);
  stream->reset();
}

}  // namespace
}  // namespace hushway::quic
