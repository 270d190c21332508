// The TLS stream on loopback against an OpenSSL server: data both ways at once, deadlines,
// Close from other threads, end of stream, and what the handshake hands out.
#include "engine/net/tls_conn.h"

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine/net/buffered_reader.h"
#include "engine/net/client_hello.h"
#include "engine/net/http_response.h"
#include "engine/net/staggered_race.h"
#include "tests/support/tls_peer.h"

namespace hushway::net {
namespace {

using namespace std::chrono_literals;
using testsupport::TcpTap;
using testsupport::TestCA;
using testsupport::TlsTestServer;

class TlsConnTest : public ::testing::Test {
 protected:
  TlsConnTest() : trust_(ca_), identity_(ca_.Issue({"gateway.test"})) {}

  std::unique_ptr<TlsTestServer> Serve(TlsTestServer::Handler handler = TlsTestServer::Echo) {
    return TlsTestServer::Start({.identity = identity_}, std::move(handler));
  }

  std::unique_ptr<TlsConn> Connect(const std::string& address,
                                   std::vector<std::uint8_t>* sent = nullptr) {
    auto tcp = DialTCP(address, 5s);
    EXPECT_TRUE(tcp) << tcp.error().text();
    if (!tcp) return nullptr;
    auto tls = TlsClient(std::move(*tcp),
                         {.server_name = "gateway.test", .verify = true,
                          .sent_during_handshake = sent},
                         After(5s));
    EXPECT_TRUE(tls) << tls.error().text();
    return tls ? std::move(*tls) : nullptr;
  }

  TestCA ca_;
  testsupport::ScopedTrust trust_;
  testsupport::Identity identity_;
};

// Lets a server handler park without reading until the test is done with it. The Opener is
// declared after the server, so it opens the gate before the server joins its handlers.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  TlsTestServer::Handler Parker() {
    return [f = opened](TlsConn&) { f.wait(); };
  }
  struct Opener {
    Gate& gate;
    ~Opener() { gate.open.set_value(); }
  };
};

TEST_F(TlsConnTest, HandsOutTheSessionDetails) {
  auto server = Serve();
  auto conn = Connect(server->Address());
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Version(), 0x0304);
  EXPECT_EQ(conn->CipherName(), "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(conn->Alpn(), "");  // the test server does not choose a protocol
  EXPECT_EQ(conn->RemoteAddr()->ToString(), server->Address());
  const auto chain = conn->PeerCertificates();
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), identity_.CertDer());
}

TEST_F(TlsConnTest, RecordsTheBytesItSentDuringTheHandshake) {
  auto server = Serve();
  auto tap = TcpTap::Start(server->Address());
  std::vector<std::uint8_t> sent;
  auto conn = Connect(tap->Address(), &sent);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(tap->WaitClientBytes(sent.size(), 5s));
  const auto seen = tap->ClientBytes();
  ASSERT_GE(seen.size(), sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), seen.begin()));
  auto hello = ParseClientHelloRecords(sent);
  EXPECT_TRUE(hello) << hello.error().text();
  // Application data after the handshake is not recorded.
  const std::size_t before = sent.size();
  ASSERT_TRUE(WriteString(*conn, "after"));
  EXPECT_EQ(sent.size(), before);
}

TEST_F(TlsConnTest, CarriesDataBothWaysAtOnce) {
  // Small socket buffers on both ends, so that the echo stalls unless the reader goes on
  // reading while the writer waits for the socket.
  constexpr int kBuffer = 64 << 10;
  auto server = TlsTestServer::Start({.identity = identity_, .socket_buffer = kBuffer});
  auto tcp = DialTCP(server->Address(), 5s);
  ASSERT_TRUE(tcp);
  ASSERT_TRUE(sys::SetBufferSizes((*tcp)->handle(), kBuffer));
  auto tls = TlsClient(std::move(*tcp), {.server_name = "gateway.test"}, After(5s));
  ASSERT_TRUE(tls) << tls.error().text();
  TlsConn* conn = tls->get();
  constexpr std::size_t kTotal = 4 << 20;
  std::vector<std::uint8_t> data(kTotal);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // Bounds for a stream that fails this test, so that it fails instead of hanging.
  conn->SetReadDeadline(After(20s));
  conn->SetWriteDeadline(After(20s));
  std::thread writer([&] {
    for (std::size_t off = 0; off < kTotal; off += 1408) {
      const std::size_t n = std::min<std::size_t>(1408, kTotal - off);
      ASSERT_TRUE(conn->Write({data.data() + off, n}));
    }
  });
  std::vector<std::uint8_t> got;
  got.reserve(kTotal);
  std::vector<std::uint8_t> buf(65536);
  while (got.size() < kTotal) {
    auto n = conn->Read(buf);
    ASSERT_TRUE(n) << n.error().text();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  writer.join();
  EXPECT_TRUE(got == data);
}

TEST_F(TlsConnTest, ReadDeadlines) {
  Gate gate;
  auto server = Serve(gate.Parker());
  Gate::Opener opener{gate};
  auto conn = Connect(server->Address());
  ASSERT_TRUE(conn);
  std::uint8_t buf[16];

  conn->SetReadDeadline(After(100ms));
  auto start = std::chrono::steady_clock::now();
  auto n = conn->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(core::ErrorKind::kTimeout)) << n.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // A deadline set while a Read is already waiting ends that Read.
  conn->SetReadDeadline(kNoDeadline);
  std::thread mover([&] {
    std::this_thread::sleep_for(50ms);
    conn->SetReadDeadline(After(50ms));
  });
  n = conn->Read(buf);
  mover.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(core::ErrorKind::kTimeout)) << n.error().text();

  // A deadline in the past fails at once, and clearing it makes the stream usable again.
  conn->SetReadDeadline(After(-1s));
  EXPECT_FALSE(conn->Read(buf));
  conn->SetReadDeadline(kNoDeadline);
  EXPECT_TRUE(WriteString(*conn, "x"));
}

TEST_F(TlsConnTest, WriteDeadlineEndsABlockedWrite) {
  Gate gate;
  auto server = Serve(gate.Parker());  // never reads
  Gate::Opener opener{gate};
  auto conn = Connect(server->Address());
  ASSERT_TRUE(conn);
  conn->SetWriteDeadline(After(300ms));
  std::vector<std::uint8_t> chunk(1 << 20);
  core::Status w;
  for (int i = 0; i < 1024 && w; i++) w = conn->Write(chunk);
  ASSERT_FALSE(w) << "the socket never filled up";
  EXPECT_TRUE(w.error().Is(core::ErrorKind::kTimeout)) << w.error().text();
}

TEST_F(TlsConnTest, CloseWakesABlockedReadAndWrite) {
  Gate gate;
  auto server = Serve(gate.Parker());
  Gate::Opener opener{gate};
  auto conn = Connect(server->Address());
  ASSERT_TRUE(conn);
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    conn->Close();
  });
  core::Status w;
  std::thread writer([&] {
    std::vector<std::uint8_t> chunk(1 << 20);
    while (w) w = conn->Write(chunk);
  });
  std::uint8_t buf[16];
  auto n = conn->Read(buf);
  closer.join();
  writer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(core::ErrorKind::kClosed)) << n.error().text();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(core::ErrorKind::kClosed)) << w.error().text();
  conn->Close();  // a second Close is harmless
  EXPECT_TRUE(conn->Read(buf).error().Is(core::ErrorKind::kClosed));
}

TEST_F(TlsConnTest, ServerCloseIsEndOfStream) {
  auto server = Serve([](TlsConn& c) {
    (void)WriteString(c, "bye");
    c.Close();
  });
  auto conn = Connect(server->Address());
  ASSERT_TRUE(conn);
  conn->SetReadDeadline(After(5s));
  std::string got;
  std::uint8_t buf[16];
  core::Result<std::size_t> n;
  while ((n = conn->Read(buf))) got.append(reinterpret_cast<char*>(buf), *n);
  EXPECT_EQ(got, "bye");
  EXPECT_TRUE(n.error().Is(core::ErrorKind::kEndOfStream)) << n.error().text();
}

// A box on the path can end the TCP stream at any point: that end is not the server's close.
// A body that runs to the end of the stream is accepted only when TLS itself says it ended.
TEST_F(TlsConnTest, AnEndWithoutCloseNotifyIsTruncationAndCutsABodyShort) {
  constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\n\r\nthe whole body";
  struct Case {
    const char* name;
    bool injectedEnd;  // the path ends the stream; the server never closes
    const char* error;
  };
  const Case cases[] = {
      {"the server closes", false, nullptr},
      {"an end injected on the path", true,
       "http: body cut short: EOF without TLS close_notify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    auto server = Serve([&, injected = c.injectedEnd, f = gate.opened](TlsConn& conn) {
      (void)WriteString(conn, kAnswer);
      if (injected) f.wait();  // stays open: only the path can end the stream
      conn.Close();
    });
    Gate::Opener opener{gate};
    auto tap = testsupport::TcpTap::Start(server->Address(), c.injectedEnd ? 300ms : 0s);
    auto conn = Connect(tap->Address());
    ASSERT_TRUE(conn);
    conn->SetReadDeadline(After(5s));
    BufferedReader reader(*conn);
    auto answer = ReadHttpResponse(reader);
    if (!c.error) {
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(answer->body, "the whole body");
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), c.error);
    EXPECT_TRUE(answer.error().Is(core::ErrorKind::kTruncated));
  }
}

TEST_F(TlsConnTest, HandshakeNeedsAServerName) {
  auto server = Serve();
  auto tcp = DialTCP(server->Address(), 5s);
  ASSERT_TRUE(tcp);
  auto tls = TlsClient(std::move(*tcp), {.server_name = "", .verify = true}, After(5s));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().text(), "tls: no server name to verify the certificate for");
}

// A handshake with a peer that never answers ends as soon as its race stops it, whether the
// stop comes while it waits or came before it began.
TEST_F(TlsConnTest, AStoppedAttemptEndsItsHandshakeAtOnce) {
  auto silent = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(silent) << silent.error().text();
  for (const bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "stopped before" : "stopped while waiting");
    auto tcp = DialTCP((*silent)->LocalAddr().ToString(), 5s);
    ASSERT_TRUE(tcp) << tcp.error().text();
    auto accepted = (*silent)->Accept();  // held open, never answered
    ASSERT_TRUE(accepted);
    AttemptStop stop;
    if (stopFirst) stop.Stop();
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stop.Stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto tls =
        TlsClient(std::move(*tcp), {.server_name = "gateway.test", .stop = &stop}, After(20s));
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    ASSERT_FALSE(tls);
    EXPECT_TRUE(tls.error().Is(core::ErrorKind::kClosed)) << tls.error().text();
    EXPECT_LT(took, 5s);
  }
}

// Run under ThreadSanitizer (HUSHWAY_TSAN): one reader, one writer and a closer on the same
// stream, many times over with the close landing at different moments.
TEST_F(TlsConnTest, StressReadWriteClose) {
  auto server = Serve();
  std::mt19937 rng(1);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    auto conn = Connect(server->Address());
    ASSERT_TRUE(conn);
    std::atomic<std::size_t> read_bytes{0};
    core::Status w;
    core::Result<std::size_t> r;
    std::thread reader([&] {
      std::vector<std::uint8_t> buf(4096);
      while ((r = conn->Read(buf))) read_bytes += *r;
    });
    std::thread writer([&] {
      std::vector<std::uint8_t> chunk(1408, 0x5a);
      while ((w = conn->Write(chunk))) {
      }
    });
    const auto wait = std::chrono::microseconds(rng() % 20000);
    std::thread closer([&] {
      std::this_thread::sleep_for(wait);
      conn->Close();
    });
    closer.join();
    reader.join();
    writer.join();
    ASSERT_FALSE(r);
    ASSERT_FALSE(w);
    EXPECT_TRUE(r.error().Is(core::ErrorKind::kClosed)) << r.error().text();
    EXPECT_TRUE(w.error().Is(core::ErrorKind::kClosed)) << w.error().text();
  }
}

}  // namespace
}  // namespace hushway::net
