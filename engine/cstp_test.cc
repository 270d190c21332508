#include "engine/cstp.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/net/pipe.h"
#include "tests/support/read_frame.h"

namespace hushway::engine {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Records every Write call separately, so a frame split over two writes shows.
class WriteRecorder final : public net::Conn {
 public:
  core::Result<std::size_t> Read(std::span<std::uint8_t>) override {
    return std::unexpected(net::EndOfStreamError());
  }
  core::Status Write(std::span<const std::uint8_t> data) override {
    writes.emplace_back(data.begin(), data.end());
    return {};
  }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  void Close() override {}
  std::optional<net::SocketAddr> RemoteAddr() const override { return std::nullopt; }

  std::vector<Bytes> writes;
};

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

TEST(CstpWrite, OneWriteCallWithHeaderAndPayload) {
  struct Case {
    std::size_t size;
    std::uint8_t type;
    std::uint8_t lenHi, lenLo;
  } cases[] = {
      {0, frameDisconnect, 0x00, 0x00},
      {20, frameData, 0x00, 0x14},
      {1400, frameData, 0x05, 0x78},
      {2040, frameData, 0x07, 0xf8},  // just fits the stack buffer with its header
      {2041, frameData, 0x07, 0xf9},  // just does not
      {65535, frameData, 0xff, 0xff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    WriteRecorder w;
    const Bytes payload = Pattern(c.size);
    ASSERT_TRUE(writeFrame(w, c.type, payload));
    ASSERT_EQ(w.writes.size(), 1u);
    const Bytes& out = w.writes[0];
    ASSERT_EQ(out.size(), 8 + c.size);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8),
              (Bytes{'S', 'T', 'F', 0x01, c.lenHi, c.lenLo, c.type, 0x00}));
    EXPECT_EQ(Bytes(out.begin() + 8, out.end()), payload);
  }
}

TEST(CstpWrite, OversizedPayloadFailsAndWritesNothing) {
  WriteRecorder w;
  auto st = writeFrame(w, frameData, Bytes(65536));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cstp: payload too large (65536)");
  EXPECT_TRUE(w.writes.empty());
}

TEST(CstpWrite, WriteErrorIsReturned) {
  auto [a, b] = net::Pipe();
  b->Close();
  a->Close();
  auto st = writeFrame(*a, frameData, Pattern(40));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kClosed)) << st.error().text();
}

// Feeds raw bytes to readFrame through a pipe; `chunk` splits them over several writes so
// frames cross buffer fills.
struct Reading {
  std::vector<Frame> frames;
  std::optional<core::Error> error;
};

Reading ReadAll(const Bytes& wire, std::size_t chunk = 0) {
  auto [a, b] = net::Pipe(1 << 20);
  std::thread writer([&, w = std::move(a)]() mutable {
    const std::size_t step = chunk == 0 ? wire.size() : chunk;
    for (std::size_t off = 0; off < wire.size(); off += step) {
      const std::size_t n = std::min(step, wire.size() - off);
      ASSERT_TRUE(w->Write(std::span(wire).subspan(off, n)));
    }
    w.reset();  // end of stream
  });
  net::BufferedReader reader(*b);
  FrameHeader header;
  Frame frame;  // reused from frame to frame, as the packet pump does
  Reading r;
  while (true) {
    if (auto st = readFrame(reader, header, frame); !st) {
      r.error = st.error();
      break;
    }
    r.frames.push_back(frame);
  }
  writer.join();
  return r;
}

Bytes Header(std::uint8_t v, std::uint16_t len, std::uint8_t type, std::uint8_t reserved) {
  return {'S', 'T', 'F', v, static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len & 0xff), type, reserved};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CstpRead, AcceptsAnyVersionAndReservedByteAndSkipsNoBytes) {
  const Bytes p3 = Pattern(3), big = Pattern(65535);
  struct Case {
    const char* name;
    Bytes wire;
    std::vector<std::pair<std::uint8_t, Bytes>> want;
  } cases[] = {
      {"version 2, reserved 0x7f", Cat({Header(2, 3, frameData, 0x7f), p3}), {{frameData, p3}}},
      {"version 0", Cat({Header(0, 0, frameDPDRequest, 0)}), {{frameDPDRequest, {}}}},
      {"empty data frame", Cat({Header(1, 0, frameData, 0)}), {{frameData, {}}}},
      {"keepalive and type 10 keep their payloads",
       Cat({Header(1, 3, frameKeepalive, 0), p3, Header(1, 2, 10, 0), Bytes{9, 9},
            Header(1, 3, frameData, 0), p3}),
       {{frameKeepalive, p3}, {10, {9, 9}}, {frameData, p3}}},
      {"largest payload", Cat({Header(1, 65535, frameData, 0), big}), {{frameData, big}}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{5000}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      if (chunk == 1 && c.wire.size() > 1000) continue;  // byte by byte is slow for 64 KiB
      Reading r = ReadAll(c.wire, chunk);
      ASSERT_EQ(r.frames.size(), c.want.size());
      for (std::size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_EQ(r.frames[i].type, c.want[i].first);
        EXPECT_EQ(r.frames[i].payload, c.want[i].second);
      }
      ASSERT_TRUE(r.error);
      EXPECT_TRUE(r.error->Is(core::ErrorKind::kEndOfStream)) << r.error->text();
    }
  }
}

TEST(CstpRead, FailuresCarryTheirCause) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string text;  // empty: only the kind is checked
    core::ErrorKind kind;
  } cases[] = {
      {"TLS record instead of a frame", {0x16, 0x03, 0x01, 0x00, 0x2a, 0, 0, 0},
       "cstp: bad magic 16030100", core::ErrorKind::kGeneric},
      {"lower-case magic", {'s', 't', 'f', 0x01, 0, 0, 0, 0}, "cstp: bad magic 73746601",
       core::ErrorKind::kGeneric},
      {"magic right, third letter wrong", {'S', 'T', 'G', 0xab, 0, 0, 0, 0},
       "cstp: bad magic 535447ab", core::ErrorKind::kGeneric},
      {"stream ends inside the header", {'S', 'T', 'F', 1, 0}, "", core::ErrorKind::kEndOfStream},
      {"stream ends inside the payload", Cat({Header(1, 10, frameData, 0), Bytes{1, 2, 3}}), "",
       core::ErrorKind::kEndOfStream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reading r = ReadAll(c.wire);
    EXPECT_TRUE(r.frames.empty());
    ASSERT_TRUE(r.error);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error->text(), c.text);
    }
    EXPECT_TRUE(r.error->Is(c.kind)) << r.error->text();
  }
}

TEST(CstpRead, DeadlineErrorIsReturnedUnchanged) {
  auto [a, b] = net::Pipe();
  b->SetReadDeadline(net::After(20ms));
  net::BufferedReader reader(*b);
  auto f = testing::ReadOneFrame(reader);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(core::ErrorKind::kTimeout));
  EXPECT_EQ(f.error().text(), "i/o timeout");
}

TEST(CstpRoundTrip, WrittenFramesReadBackThroughAStream) {
  auto [a, b] = net::Pipe(1 << 20);
  const Bytes packet = Pattern(1400);
  ASSERT_TRUE(writeFrame(*a, frameData, packet));
  ASSERT_TRUE(writeFrame(*a, frameDPDResponse, {}));
  ASSERT_TRUE(writeFrame(*a, frameData, Pattern(65535)));
  net::BufferedReader reader(*b);
  auto f1 = testing::ReadOneFrame(reader);
  auto f2 = testing::ReadOneFrame(reader);
  auto f3 = testing::ReadOneFrame(reader);
  ASSERT_TRUE(f1 && f2 && f3);
  EXPECT_EQ(f1->payload, packet);
  EXPECT_EQ(f2->type, frameDPDResponse);
  EXPECT_TRUE(f2->payload.empty());
  EXPECT_EQ(f3->payload, Pattern(65535));
}

// Frames whose bytes came together leave together, in order, up to a frame of another type;
// a failed read still hands on what it read before.
TEST(CstpFrameReader, HandsOnTheDataFramesThatArrivedTogether) {
  auto [a, b] = net::Pipe(1 << 20);
  WriteRecorder frames;
  const std::pair<std::uint8_t, std::size_t> sent[] = {
      {frameData, 1400}, {frameData, 0}, {frameData, 60}, {frameDPDRequest, 0}, {frameData, 9}};
  for (const auto& [type, size] : sent) ASSERT_TRUE(writeFrame(frames, type, Pattern(size)));
  Bytes burst;
  for (const Bytes& w : frames.writes) burst.insert(burst.end(), w.begin(), w.end());
  ASSERT_TRUE(a->Write(burst));
  net::BufferedReader reader(*b);
  FrameReader r(reader);
  const auto packets = [&] {
    std::vector<Bytes> out;
    for (const auto& p : r.Packets()) out.emplace_back(p.begin(), p.end());
    return out;
  };

  ASSERT_TRUE(r.Read());
  EXPECT_EQ(packets(), (std::vector<Bytes>{Pattern(1400), Pattern(60)}));
  EXPECT_EQ(r.PayloadBytes(), 1460u);
  ASSERT_NE(r.Other(), nullptr);
  EXPECT_EQ(r.Other()->type, frameDPDRequest);

  ASSERT_TRUE(r.Read());
  EXPECT_EQ(packets(), std::vector<Bytes>{Pattern(9)});
  EXPECT_EQ(r.Other(), nullptr);

  // A frame cut off by the end of the stream: the one before it still comes.
  ASSERT_TRUE(writeFrame(*a, frameData, Pattern(30)));
  ASSERT_TRUE(a->Write(Bytes{'S', 'T', 'F'}));
  a->Close();
  EXPECT_FALSE(r.Read());
  EXPECT_EQ(packets(), std::vector<Bytes>{Pattern(30)});
}

// Packets placed in a batch go out as the same bytes as one frame each, and the batch stops
// growing near 64 KB while still taking the largest packet.
TEST(CstpBatch, HoldsTheFramesOfItsPacketsBackToBackUntilItIsFull) {
  FrameBatch batch;
  WriteRecorder single;
  std::size_t added = 0, payload = 0;
  while (!batch.Full()) {
    const Bytes packet = Pattern(1300 + added * 17);
    ASSERT_GE(batch.Room().size(), 65535u);
    std::copy(packet.begin(), packet.end(), batch.Room().begin());
    batch.Add(packet.size());
    ASSERT_TRUE(writeFrame(single, frameData, packet));
    payload += packet.size();
    ++added;
  }
  Bytes oneByOne;
  for (const Bytes& w : single.writes) oneByOne.insert(oneByOne.end(), w.begin(), w.end());
  EXPECT_EQ(Bytes(batch.Bytes().begin(), batch.Bytes().end()), oneByOne);
  EXPECT_GE(batch.Bytes().size(), 60000u) << "the batch fills nearly 64 KB";
  EXPECT_LE(batch.Bytes().size(), 65536u + 2000u) << "and stops there";
  EXPECT_EQ(batch.Count(), added);
  EXPECT_EQ(batch.PayloadBytes(), payload);
  EXPECT_EQ(Bytes(batch.Packet(1).begin(), batch.Packet(1).end()), Pattern(1317));

  batch.Clear();
  EXPECT_TRUE(batch.Empty());
  EXPECT_FALSE(batch.Full());
  EXPECT_TRUE(batch.Bytes().empty());
}

}  // namespace
}  // namespace hushway::engine
