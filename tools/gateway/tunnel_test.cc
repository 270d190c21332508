#include "tools/gateway/tunnel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "engine/cstp.h"
#include "engine/net/pipe.h"
#include "tests/support/read_frame.h"

namespace hushway::gateway {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Counts the packets the client sent, so the test knows the tunnel has seen them.
class CountingSide final : public PacketSide {
 public:
  void FromClient(std::span<const std::span<const std::uint8_t>> packets, Tunnel&) override {
    std::lock_guard lock(mu_);
    seen_ += packets.size();
    cv_.notify_all();
  }
  bool AwaitSeen(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return seen_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t seen_ = 0;  // guarded by mu_
};

// The gateway's downlink follows the client's uplink: by datagram while the client's packets
// come that way, on the stream as soon as one comes on the stream again, and back.
TEST(Tunnel, TheDownlinkFollowsTheWayTheClientsPacketsCame) {
  auto [client, gw] = net::Pipe();
  std::shared_ptr<net::Conn> gwConn(std::move(gw));
  net::BufferedReader gwReader(*gwConn);
  const Faults faults;
  auto tunnel = std::make_shared<Tunnel>(gwConn, gwReader, *core::IPAddr::Parse("10.8.0.2"), faults,
                                         std::chrono::hours(1));
  CountingSide side;
  std::thread run([&] { tunnel->Run(side); });
  net::BufferedReader clientReader(*client);

  std::mutex mu;
  std::vector<Bytes> datagrams;  // guarded by mu
  tunnel->UseDatagrams([&](std::span<const std::span<const std::uint8_t>> packets) {
    std::lock_guard lock(mu);
    for (const auto& d : packets) datagrams.emplace_back(d.begin(), d.end());
    return packets.size();
  });
  const auto datagramCount = [&] {
    std::lock_guard lock(mu);
    return datagrams.size();
  };
  const Bytes down(40, 'd');
  const auto onStream = [&] {
    client->SetReadDeadline(net::After(2s));
    auto f = testing::ReadOneFrame(clientReader);
    return f.has_value() && f->type == engine::frameData && f->payload == down;
  };

  ASSERT_TRUE(tunnel->SendPacket(down).has_value());
  EXPECT_EQ(datagramCount(), 1u);

  // The client's packet arrives on the stream: the answer goes there, not by datagram.
  ASSERT_TRUE(engine::writeFrame(*client, engine::frameData, Bytes(40, 'u')).has_value());
  ASSERT_TRUE(side.AwaitSeen(1));
  ASSERT_TRUE(tunnel->SendPacket(down).has_value());
  EXPECT_TRUE(onStream());
  EXPECT_EQ(datagramCount(), 1u);

  // Its next packet by datagram brings the downlink back.
  tunnel->ClientSent(Tunnel::Uplink::kDatagrams);
  ASSERT_TRUE(tunnel->SendPacket(down).has_value());
  EXPECT_EQ(datagramCount(), 2u);

  tunnel->Close();
  run.join();
}

// A batch from the packet side goes by datagram as far as the QUIC path can carry it; the rest
// follows on the stream, in order, and without a QUIC path all of it does.
TEST(Tunnel, ABatchGoesByDatagramAsFarAsItCanAndTheRestOnTheStream) {
  const Bytes small(40, 's'), large(100, 'L'), last(40, 'z');
  engine::FrameBatch batch;
  for (const Bytes* p : {&small, &small, &large, &last}) {
    std::copy(p->begin(), p->end(), batch.Room().begin());
    batch.Add(p->size());
  }
  struct Case {
    const char* name;
    bool quic;
    std::size_t datagrams;            // the leading packets that go by datagram
    std::vector<const Bytes*> stream;  // the frames that follow on the stream
  };
  const Case cases[] = {
      {"a datagram path that carries up to 64 bytes", true, 2, {&large, &last}},
      {"no datagram path", false, 0, {&small, &small, &large, &last}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, gw] = net::Pipe();
    std::shared_ptr<net::Conn> gwConn(std::move(gw));
    net::BufferedReader gwReader(*gwConn);
    const Faults faults;
    auto tunnel = std::make_shared<Tunnel>(gwConn, gwReader, *core::IPAddr::Parse("10.8.0.2"),
                                           faults, std::chrono::hours(1));
    std::vector<Bytes> datagrams;
    if (c.quic) {
      tunnel->UseDatagrams([&](std::span<const std::span<const std::uint8_t>> packets) {
        std::size_t n = 0;
        for (; n < packets.size() && packets[n].size() <= 64; ++n) {
          datagrams.emplace_back(packets[n].begin(), packets[n].end());
        }
        return n;
      });
    }
    ASSERT_TRUE(tunnel->SendPackets(batch).has_value());
    EXPECT_EQ(datagrams, std::vector<Bytes>(c.datagrams, small));
    net::BufferedReader clientReader(*client);
    for (const Bytes* want : c.stream) {
      client->SetReadDeadline(net::After(2s));
      auto f = testing::ReadOneFrame(clientReader);
      ASSERT_TRUE(f.has_value()) << f.error().text();
      EXPECT_EQ(f->type, engine::frameData);
      EXPECT_EQ(f->payload, *want);
    }
    tunnel->Close();
  }
}

}  // namespace
}  // namespace hushway::gateway
