// One client's tunnel on the gateway: the answer to the tunnel request with the pushed
// parameters, then CSTP frames both ways on the same stream until either side ends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/ip.h"
#include "core/stop_signal.h"
#include "engine/cstp.h"
#include "engine/net/buffered_reader.h"
#include "engine/net/conn.h"

namespace hushway::gateway {

// Run-time faults, switched through the control socket.
struct Faults {
  std::atomic<bool> silent{false};        // keep streams open, send nothing
  std::atomic<bool> refuseLogins{false};  // every login answers "Login failed"
  std::atomic<bool> blockUdp{false};      // QUIC datagrams are dropped both ways
  std::atomic<bool> silentUdp{false};     // QUIC datagrams are taken, none is sent
  std::atomic<bool> loseUdp{false};       // every QUIC packet is lost, both ways
  std::atomic<bool> refuseAttach{false};  // every QUIC attach is refused
  // Filters on the path, for the client's connection check:
  std::atomic<bool> hangAfterHello{false};        // a stream's hello is heard, never answered
  std::atomic<bool> resetAfterHello{false};       // a stream is reset once its hello arrived
  std::atomic<std::uint64_t> resetAfterBytes{0};  // 0: off; else streams reset past this many
};

// The parameters the gateway pushes with every tunnel.
struct PushConfig {
  core::IPNet pool;                                         // clients' addresses and mask
  std::vector<std::pair<std::string, std::string>> extra;   // --push NAME=VALUE, in order
  core::Duration dpdInterval = std::chrono::seconds(30);
};

// The answer head for a tunnel on `address`: defaults for address, mask and MTU unless a
// pushed header of the same name replaces them, then every pushed header.
std::string ConnectAnswer(const PushConfig& push, const core::IPAddr& address);

class Tunnel;

// Where clients' packets go and where packets for clients come from.
class PacketSide {
 public:
  virtual ~PacketSide() = default;
  virtual void Attach(const std::shared_ptr<Tunnel>&) {}
  virtual void Detach(const std::shared_ptr<Tunnel>&) {}
  // Packets that `from` sent, in order: those that arrived together come together. Runs on
  // that tunnel's reader thread.
  virtual void FromClient(std::span<const std::span<const std::uint8_t>> packets, Tunnel& from) = 0;
};

class Tunnel {
 public:
  // Shares the stream (a packet side may still send on it after Run); borrows the reader,
  // which must outlive Run.
  Tunnel(std::shared_ptr<net::Conn> conn, net::BufferedReader& reader, core::IPAddr address,
         const Faults& faults, core::Duration dpdInterval)
      : conn_(std::move(conn)), reader_(reader), address_(address), faults_(faults),
        dpd_(dpdInterval) {}

  // Reads frames until the client leaves or the stream fails, sending dead-peer requests
  // every interval meanwhile.
  void Run(PacketSide& side);

  // Writes the answer head; under the frame lock, so a disconnect cannot overtake it.
  core::Status WriteHead(std::string_view head);
  // As one datagram while the client's QUIC path is active, its packets last came that way and
  // the packet fits one; as a data frame on the stream otherwise.
  core::Status SendPacket(std::span<const std::uint8_t> packet);
  // The batch's packets in order, the same way: those the QUIC path takes as datagrams, the
  // rest as the batch's data frames in one write on the stream.
  core::Status SendPackets(const engine::FrameBatch& batch);

  // Where the client's packets arrive. The downlink follows: a client that went back to the
  // stream (its datagrams lost on the way) is answered there at once, not by datagrams it no
  // longer reads; its next datagram brings the downlink back.
  enum class Uplink { kStream, kDatagrams };
  void ClientSent(Uplink via) {
    const bool stream = via == Uplink::kStream;
    if (streamUplink_.load(std::memory_order_relaxed) != stream) streamUplink_.store(stream);
  }

  // The QUIC path's downlink: sends the leading packets it can carry as datagrams, in order,
  // and says how many those were.
  using DatagramSender =
      std::function<std::size_t(std::span<const std::span<const std::uint8_t>>)>;
  // Packets for the client go by `send` from now on. Returns a key for StopDatagrams.
  std::uint64_t UseDatagrams(DatagramSender send);
  // Back to data frames, unless a newer path has taken over since `key`.
  void StopDatagrams(std::uint64_t key);
  // Sends a disconnect frame and closes the stream, which ends Run.
  void Disconnect();
  void Close() { conn_->Close(); }

  const core::IPAddr& address() const { return address_; }

 private:
  // How many of the leading packets went as datagrams.
  std::size_t ByDatagrams(std::span<const std::span<const std::uint8_t>> packets);
  core::Status Send(std::uint8_t type, std::span<const std::uint8_t> payload);
  // Frames already encoded, back to back.
  core::Status SendFrames(std::span<const std::uint8_t> frames);
  void DeadPeerRequests();

  const std::shared_ptr<net::Conn> conn_;
  net::BufferedReader& reader_;
  const core::IPAddr address_;
  const Faults& faults_;
  const core::Duration dpd_;
  std::mutex write_mu_;  // one frame at a time on the stream
  core::StopSignal stop_;
  std::mutex dg_mu_;
  // Shared, so that a packet takes a reference rather than a copy of the function.
  std::shared_ptr<const DatagramSender> datagrams_;  // guarded by dg_mu_
  std::uint64_t dgKey_ = 0;   // guarded by dg_mu_
  std::atomic<bool> streamUplink_{false};  // the client's last packets came on the stream
};

}  // namespace hushway::gateway
