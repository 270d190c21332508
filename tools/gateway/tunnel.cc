/*
 * Builds the answer to a client's connect request and runs the tunnel that follows. Run reads
 * frames until the stream fails or the client disconnects, handing packets to the packet side
 * while a second thread sends dead peer requests. Packets for the client try the datagram sender
 * first, and what it doesn't take goes on the stream. write_mu_ keeps the stream's writers apart;
 * dg_mu_ guards the current sender.
 */
#include "tools/gateway/tunnel.h"

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "engine/cstp.h"
#include "engine/net/http_response.h"

namespace hushway::gateway {
namespace {

std::string MaskText(int prefix) {
  // Shifting by 32 would be undefined, so prefix 0 has its own case; prefix 20 shifts by 12 and
  // gives 255.255.240.0.
  const std::uint32_t m = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return fmt::format("{}.{}.{}.{}", m >> 24, (m >> 16) & 0xff, (m >> 8) & 0xff, m & 0xff);
}

bool Pushed(const PushConfig& push, std::string_view name) {
  for (const auto& [n, _] : push.extra) {
    if (net::EqualFold(n, name)) return true;
  }
  return false;
}

}  // namespace

std::string ConnectAnswer(const PushConfig& push, const core::IPAddr& address) {
  std::string out = "HTTP/1.1 200 CONNECTED\r\nX-CSTP-Version: 1\r\n";
  if (!Pushed(push, "X-CSTP-Address")) out += fmt::format("X-CSTP-Address: {}\r\n", address.ToString());
  if (!Pushed(push, "X-CSTP-Netmask") && push.pool.addr.Is4()) {
    out += fmt::format("X-CSTP-Netmask: {}\r\n", MaskText(push.pool.prefix));
  }
  if (!Pushed(push, "X-CSTP-MTU")) out += "X-CSTP-MTU: 1400\r\n";
  const auto dpd = std::chrono::duration_cast<std::chrono::seconds>(push.dpdInterval).count();
  // An interval of 500 ms truncates to 0 seconds and is sent as 1.
  out += fmt::format("X-CSTP-DPD: {}\r\n", std::max<std::int64_t>(dpd, 1));
  for (const auto& [name, value] : push.extra) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  return out;
}

void Tunnel::Run(PacketSide& side) {
  std::thread dpd([this] { DeadPeerRequests(); });
  engine::FrameReader frames(reader_);
  while (true) {
    const auto read = frames.Read();
    // Packets are handed on before the result is checked, so those read ahead of a failure aren't
    // lost.
    if (!frames.Packets().empty()) {
      ClientSent(Uplink::kStream);
      side.FromClient(frames.Packets(), *this);
    }
    if (!read) {
      core::dbgf("gateway: tunnel {} ended: {}", address_.ToString(), read.error().text());
      break;
    }
    const engine::Frame* other = frames.Other();
    if (other == nullptr) continue;
    if (other->type == engine::frameDPDRequest) {
      core::dbgf("gateway: tunnel {}: dead peer request", address_.ToString());
      (void)Send(engine::frameDPDResponse, {});
    } else if (other->type == engine::frameDisconnect) {
      core::logf("gateway: client {} disconnected", address_.ToString());
      break;
    }
  }
  // Ends the other thread's wait; without it the join could last a whole dpd_ interval.
  stop_.Signal();
  dpd.join();
  conn_->Close();
}

core::Status Tunnel::WriteHead(std::string_view head) {
  std::lock_guard lock(write_mu_);
  conn_->SetWriteDeadline(net::After(std::chrono::seconds(15)));
  return net::WriteString(*conn_, head);
}

core::Status Tunnel::SendPacket(std::span<const std::uint8_t> packet) {
  const std::span<const std::uint8_t> one[] = {packet};
  if (ByDatagrams(one) == 1) return {};
  return Send(engine::frameData, packet);
}

core::Status Tunnel::SendPackets(const engine::FrameBatch& batch) {
  std::array<std::span<const std::uint8_t>, engine::FrameBatch::kMaxPackets> packets;
  const std::size_t count = std::min(batch.Count(), packets.size());
  for (std::size_t i = 0; i < count; ++i) packets[i] = batch.Packet(i);
  const std::size_t sent = ByDatagrams(std::span(packets).first(count));
  // Returning here also keeps Packet(sent) below in range. With three packets and one sent, the
  // offset is where the second frame's header starts, so the last two go out already framed.
  if (sent == batch.Count()) return {};
  // The frames of the packets left follow one another to the batch's end.
  const auto from = static_cast<std::size_t>(batch.Packet(sent).data() - batch.Bytes().data()) -
                    engine::kFrameHeaderSize;
  return SendFrames(batch.Bytes().subspan(from));
}

std::size_t Tunnel::ByDatagrams(std::span<const std::span<const std::uint8_t>> packets) {
  std::shared_ptr<const DatagramSender> datagrams;
  if (!streamUplink_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(dg_mu_);
    datagrams = datagrams_;
  }
  // Called on a copy outside dg_mu_, so a slow send doesn't hold up UseDatagrams or StopDatagrams;
  // it may still be running when StopDatagrams returns.
  return datagrams ? (*datagrams)(packets) : 0;
}

std::uint64_t Tunnel::UseDatagrams(DatagramSender send) {
  std::lock_guard lock(dg_mu_);
  ClientSent(Uplink::kDatagrams);  // the client moves its packets over with ACTIVATE
  datagrams_ = std::make_shared<const DatagramSender>(std::move(send));
  return ++dgKey_;
}

void Tunnel::StopDatagrams(std::uint64_t key) {
  std::lock_guard lock(dg_mu_);
  // A late stop for a replaced sender must not remove its successor: once key 5 is handed out,
  // stopping with 4 does nothing.
  if (key == dgKey_) datagrams_ = nullptr;
}

void Tunnel::Disconnect() {
  (void)Send(engine::frameDisconnect, {});
  conn_->Close();
}

core::Status Tunnel::Send(std::uint8_t type, std::span<const std::uint8_t> payload) {
  // Reports success, so callers such as the dead peer thread carry on as if the frame had gone
  // out.
  if (faults_.silent.load()) return {};
  std::lock_guard lock(write_mu_);
  conn_->SetWriteDeadline(net::After(std::chrono::seconds(20)));
  return engine::writeFrame(*conn_, type, payload);
}

core::Status Tunnel::SendFrames(std::span<const std::uint8_t> frames) {
  if (faults_.silent.load()) return {};
  std::lock_guard lock(write_mu_);
  conn_->SetWriteDeadline(net::After(std::chrono::seconds(20)));
  return conn_->Write(frames);
}

void Tunnel::DeadPeerRequests() {
  while (!stop_.WaitFor(dpd_)) {
    if (auto ok = Send(engine::frameDPDRequest, {}); !ok) return;
  }
}

}  // namespace hushway::gateway
