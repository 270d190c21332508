/*
 * Data, batches and control frames each take the stream's write lock, set a new deadline and
 * write.
 */
#include "engine/pump.h"

#include "engine/cstp.h"

namespace hushway::engine {

tcpUplink::tcpUplink(std::shared_ptr<net::Conn> conn, std::shared_ptr<std::mutex> wmu,
                     core::Duration writeLimit)
    : conn_(std::move(conn)), wmu_(std::move(wmu)), writeLimit_(writeLimit) {}

core::Status tcpUplink::sendPacket(std::span<const std::uint8_t> packet) {
  return sendFrame(frameData, packet);
}

core::Status tcpUplink::sendBatch(const FrameBatch& batch) {
  std::lock_guard lock(*wmu_);
  // Set under the lock, so time spent waiting for another sender does not use up this write's
  // limit.
  conn_->SetWriteDeadline(net::After(writeLimit_));
  return conn_->Write(batch.Bytes());
}

core::Status tcpUplink::sendFrame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  std::lock_guard lock(*wmu_);
  conn_->SetWriteDeadline(net::After(writeLimit_));
  return writeFrame(*conn_, type, payload);
}

ControlSender controlSender(std::shared_ptr<tcpUplink> up) {
  // The sender shares ownership of the uplink, keeping its stream and lock alive as long as a copy
  // exists.
  return [up = std::move(up)](std::uint8_t type, std::span<const std::uint8_t> payload) {
    return up->sendFrame(type, payload);
  };
}

}  // namespace hushway::engine
