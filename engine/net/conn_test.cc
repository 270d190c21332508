// Behaviour every stream must share, checked on a real loopback TCP pair and on the
// in-memory pipe.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/net/buffered_reader.h"
#include "engine/net/pipe.h"
#include "engine/net/protect.h"
#include "engine/net/tcp_conn.h"
#include "engine/net/udp_socket.h"

namespace hushway::net {
namespace {

using namespace std::chrono_literals;

// The two connected ends, both owned here: what is written to one is read from the other.
struct Pair {
  std::unique_ptr<Conn> a, b;
};

// Port 0 lets the system pick a free port, and LocalAddr then tells the dial which one it was. End
// `a` is the dialling side and `b` the accepted one.
Pair TcpPair() {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(listener) << listener.error().text();
  std::unique_ptr<Conn> server;
  std::thread accept([&] {
    auto c = (*listener)->Accept();
    // ASSERT returns from the lambda alone, so after a failed accept `server` stays null and the
    // function still goes on.
    ASSERT_TRUE(c);
    server = std::move(*c);
  });
  auto client = DialTCP((*listener)->LocalAddr().ToString(), 5s);
  // The join has to come before `server` is used, since the other thread writes it.
  accept.join();
  EXPECT_TRUE(client) << client.error().text();
  return {std::move(*client), std::move(server)};
}

Pair MemoryPair() {
  auto [a, b] = Pipe();
  return {std::move(a), std::move(b)};
}

// Each TEST_P below runs once per parameter, so a rule checked here holds for both kinds of
// stream.
class StreamTest : public ::testing::TestWithParam<std::string> {
 protected:
  static Pair Make() { return GetParam() == "tcp" ? TcpPair() : MemoryPair(); }
};

// The reader and the closer use the same end. The sleep gives Read time to block; should Close win
// the race, Read still has to report kClosed.
TEST_P(StreamTest, CloseFromAnotherThreadEndsABlockedRead) {
  Pair p = Make();
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    p.a->Close();
  });
  std::uint8_t buf[16];
  auto n = p.a->Read(buf);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(core::ErrorKind::kClosed)) << n.error().text();
}

TEST_P(StreamTest, ReadDeadlineExpiresWithTimeoutNotEndOfStream) {
  Pair p = Make();
  p.a->SetReadDeadline(After(50ms));
  std::uint8_t buf[16];
  auto n = p.a->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(core::ErrorKind::kTimeout));
  EXPECT_EQ(n.error().text(), "i/o timeout");
  // The stream is still usable once the deadline is cleared.
  p.a->SetReadDeadline(kNoDeadline);
  // A timeout must not end the stream: one byte sent now has to arrive. On a failed read value_or
  // gives 0, which fails the comparison instead of touching a missing value.
  ASSERT_TRUE(WriteString(*p.b, "x"));
  EXPECT_EQ(p.a->Read(buf).value_or(0), 1u);
}

// Read starts with 30 seconds to go; after 30 ms the other thread shortens that to 20 ms more, so
// Read should fail after about 50 ms.
TEST_P(StreamTest, DeadlineMovedByAnotherThreadCutsAPendingRead) {
  Pair p = Make();
  p.a->SetReadDeadline(After(30s));
  std::thread mover([&] {
    std::this_thread::sleep_for(30ms);
    p.a->SetReadDeadline(After(20ms));
  });
  std::uint8_t buf[16];
  const auto start = std::chrono::steady_clock::now();
  auto n = p.a->Read(buf);
  mover.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(core::ErrorKind::kTimeout));
  // The 5 second limit leaves room for a slow machine yet is far below the first deadline, so a
  // Read that ignored the change would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_P(StreamTest, PeerCloseIsEndOfStream) {
  Pair p = Make();
  ASSERT_TRUE(WriteString(*p.b, "last"));
  p.b->Close();
  BufferedReader r(*p.a);
  auto line = r.ReadLine();
  ASSERT_FALSE(line);  // "last" has no line feed: the cut-off line is an error
  EXPECT_TRUE(line.error().Is(core::ErrorKind::kEndOfStream));
}

// The byte at stream offset n has the value n mod 256, so a lost or doubled byte shifts all that
// follow. The writer needs its own thread because Write can block until the reader makes room.
TEST_P(StreamTest, OneReaderAndOneWriterAtOnceMoveEveryByte) {
  Pair p = Make();
  constexpr std::size_t kTotal = 4 << 20;
  std::thread writer([&] {
    std::vector<std::uint8_t> chunk(1408);
    // 4 MiB is no multiple of 1408: the loop sends 2979 chunks, 128 bytes more than kTotal, and
    // the reader leaves those unread.
    for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(sent + i);
      ASSERT_TRUE(p.b->Write(chunk));
    }
  });
  std::vector<std::uint8_t> got(kTotal);
  BufferedReader r(*p.a);
  ASSERT_TRUE(r.ReadFull(got));
  writer.join();
  // Checks a sample, not every byte. 4099 mod 256 is 3, so neighbouring samples expect different
  // values: 0, 3, 6 and so on.
  for (std::size_t i = 0; i < kTotal; i += 4099) ASSERT_EQ(got[i], static_cast<std::uint8_t>(i));
}

// The lambda puts the parameter into the test name, as in
// Streams/StreamTest.PeerCloseIsEndOfStream/tcp.
INSTANTIATE_TEST_SUITE_P(Streams, StreamTest, ::testing::Values("tcp", "memory"),
                         [](const auto& info) { return info.param; });

// Ten bytes can't fit into a buffer of eight and nobody reads from `b`, so only the deadline can
// end the write.
TEST(Pipe, WriterBlocksOnAFullBufferUntilItsDeadline) {
  auto [a, b] = Pipe(8);
  a->SetWriteDeadline(After(50ms));
  auto w = WriteString(*a, "0123456789");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(core::ErrorKind::kTimeout));
}

TEST(BufferedReader, LinesAndReadAheadStayForTheNextReader) {
  auto [a, b] = Pipe();
  ASSERT_TRUE(WriteString(*b, "HTTP/1.1 200 OK\r\n\r\nSTF\x01"));
  BufferedReader r(*a);
  EXPECT_EQ(r.ReadLine().value(), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(r.ReadLine().value(), "\r\n");
  // The four bytes after the blank line have already left the Conn, so whoever reads next must go
  // through this same reader.
  EXPECT_EQ(r.Buffered(), 4u);
  std::uint8_t frame[4];
  ASSERT_TRUE(r.ReadFull(frame));
  EXPECT_EQ(std::string(frame, frame + 4), "STF\x01");
}

// The far end stays open and sends no line feed, so without the size limit ReadLine would wait for
// more input.
TEST(BufferedReader, LineLongerThanTheBufferFails) {
  auto [a, b] = Pipe();
  ASSERT_TRUE(WriteString(*b, std::string(100, 'x')));
  BufferedReader r(*a, 64);
  auto line = r.ReadLine();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text(), "line too long");
}

TEST(DialTCP, RefusedAndUnresolvableAddressesFailWithTheAddressInTheText) {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string addr = (*listener)->LocalAddr().ToString();
  listener->reset();  // nothing listens there now
  auto refused = DialTCP(addr, 2s);
  ASSERT_FALSE(refused);
  // rfind from position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(refused.error().text().rfind("dial tcp " + addr + ": ", 0), 0u);
  auto no_port = DialTCP("127.0.0.1", 2s);
  ASSERT_FALSE(no_port);
  EXPECT_NE(no_port.error().text().find("missing port"), std::string::npos);
}

TEST(DialTCP, ProtectionStepSeesTheSocketAndItsErrorFailsTheDial) {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::atomic<int> seen{0};
  SetSocketProtect([&](sys::Handle) -> core::Status {
    seen++;
    return core::Fail("protect refused");
  });
  auto dial = DialTCP((*listener)->LocalAddr().ToString(), 2s);
  auto udp = UdpSocket::Open(core::IPAddr::V4({127, 0, 0, 1}));
  // The hook is global and refers to the local `seen`, so it is removed before any ASSERT can
  // leave the test early.
  SetSocketProtect(nullptr);
  // One call comes from the dial and one from opening the UDP socket.
  EXPECT_EQ(seen.load(), 2);
  ASSERT_FALSE(dial);
  EXPECT_NE(dial.error().text().find("protect refused"), std::string::npos);
  EXPECT_FALSE(udp);
}

TEST(UdpSocket, EchoesADatagramAndTimesOutOnSilence) {
  const auto lo = core::IPAddr::V4({127, 0, 0, 1});
  auto a = UdpSocket::Open(lo);
  auto b = UdpSocket::Open(lo);
  ASSERT_TRUE(a && b);
  SocketAddr to_b{lo, (*b)->LocalAddr().port};
  const std::uint8_t probe[] = {0, 'H', 'W', 'P'};
  ASSERT_TRUE((*a)->SendTo(probe, to_b));
  std::uint8_t buf[64];
  SocketAddr from;
  auto n = (*b)->RecvFrom(buf, from, After(2s));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(from.port, (*a)->LocalAddr().port);
  // Only one datagram was sent and it has been received, so this call can end only by its
  // deadline.
  auto silent = (*b)->RecvFrom(buf, from, After(30ms));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(core::ErrorKind::kTimeout));
}

}  // namespace
}  // namespace hushway::net
