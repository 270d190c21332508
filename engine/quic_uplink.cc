#include "engine/quic_uplink.h"

#include <array>

namespace hushway::engine {

core::Status quicUplink::sendPacket(std::span<const std::uint8_t> packet) {
  if (packet.size() > conn_->MaxDatagramSize()) {
    auto standby = standby_();
    if (!standby) return core::Fail("quic: packet larger than a datagram and no TCP standby");
    oversized_.fetch_add(1);
    return standby->sendPacket(packet);
  }
  sent_.fetch_add(1);
  return noted(conn_->SendDatagram(packet));
}

core::Status quicUplink::sendBatch(const FrameBatch& batch) {
  std::array<std::span<const std::uint8_t>, FrameBatch::kMaxPackets> fitting;
  std::size_t n = 0;
  const std::size_t max = conn_->MaxDatagramSize();
  for (std::size_t i = 0; i < batch.Count(); ++i) {
    if (batch.Packet(i).size() <= max) {
      fitting[n++] = batch.Packet(i);
    } else if (auto st = sendPacket(batch.Packet(i)); !st) {
      return st;
    }
  }
  sent_.fetch_add(n);
  return noted(conn_->SendDatagrams({fitting.data(), n}));
}

core::Status quicUplink::noted(core::Status st) {
  if (st || failed_.load()) return st;
  std::lock_guard lock(mu_);
  if (!failure_) failure_ = Failure{st.error(), std::chrono::steady_clock::now()};
  failed_ = true;
  return st;
}

std::optional<quicUplink::Failure> quicUplink::failure() {
  if (!failed_.load()) return std::nullopt;
  std::lock_guard lock(mu_);
  return failure_;
}

}  // namespace hushway::engine
