// The sending thread against a real socket on loopback: batches leave in the order they were
// queued, each packet as a datagram of its own, and stopping lets out what is queued.
#include "engine/quic/packet_sender.h"

#include <gtest/gtest.h>

namespace hushway::quic {
namespace {

using namespace std::chrono_literals;

const core::IPAddr kLoopback = core::IPAddr::V4({127, 0, 0, 1});

std::unique_ptr<net::UdpSocket> OpenUdp() {
  auto s = net::UdpSocket::Open(kLoopback);
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// A batch of packets of these sizes, each filled with its number in the whole sequence.
std::unique_ptr<PacketBatch> Batch(PacketSender& sender, std::initializer_list<std::size_t> sizes,
                                   uint8_t& number) {
  auto batch = sender.Take();
  for (const std::size_t size : sizes) {
    const uint8_t n = number++;
    const ngtcp2_ssize written = batch->Write(size, [&](uint8_t* dest, std::size_t room) {
      std::fill_n(dest, std::min(size, room), n);
      return static_cast<ngtcp2_ssize>(size);
    });
    EXPECT_EQ(written, static_cast<ngtcp2_ssize>(size));
  }
  return batch;
}

TEST(PacketSender, SendsBatchesInOrderOnePacketADatagramAndDrainsOnStop) {
  auto from = OpenUdp(), to = OpenUdp();
  ASSERT_TRUE(from && to);
  const net::SocketAddr remote{kLoopback, to->LocalAddr().port};
  PacketSender sender(*from, remote);
  uint8_t number = 0;
  // A run that a shorter packet ends, a lone packet, a run broken by a larger packet, an empty
  // batch (nothing to send) and a last batch queued just before the stop.
  sender.Queue(Batch(sender, {1200, 1200, 1200, 700}, number));
  sender.Queue(Batch(sender, {90}, number));
  sender.Queue(Batch(sender, {300, 300, 1000, 40}, number));
  sender.Queue(sender.Take());
  sender.Queue(Batch(sender, {500}, number));
  sender.Stop(2s);
  const std::vector<std::size_t> want = {1200, 1200, 1200, 700, 90, 300, 300, 1000, 40, 500};
  ASSERT_EQ(number, want.size());

  std::vector<uint8_t> buf(2048);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    net::SocketAddr source;
    auto n = to->RecvFrom(buf, source, net::After(5s));
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, want[i]);
    EXPECT_EQ(std::count(buf.begin(), buf.begin() + static_cast<long>(*n), static_cast<uint8_t>(i)),
              static_cast<long>(*n));
  }
}

}  // namespace
}  // namespace hushway::quic
