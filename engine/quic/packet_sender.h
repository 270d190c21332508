// The one thread that puts a connection's packets on the wire, in the order they were written,
// applying on the way the protection that was left for later (PendingProtection). Packets are
// written under the connection's lock, which is then held no longer than ngtcp2 takes to make
// them; encrypting and sending them, most of the cost of a packet, run here meanwhile, and
// the connection's other threads never wait for the socket.
//
// Runs of packets of equal size leave in one segmented send where the system supports it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "engine/net/udp_socket.h"
#include "engine/quic/packet_protection.h"

namespace hushway::quic {

// Packets back to back, as written, with what their protection still needs.
class PacketBatch {
 public:
  // What one batch holds at most, about what one segmented send carries.
  static constexpr std::size_t kMaxPackets = 64;
  static constexpr std::size_t kMaxBytes = 65000;

  // Has `write` (ngtcp2 writing one packet of up to `size` bytes into the buffer it is given)
  // append a packet, leaving its protection for the sender: the one way packets are written,
  // so that only the sending thread uses the keys that protect them. Returns what `write`
  // does: the packet's length, 0 for none, or an ngtcp2 error.
  template <typename F>  // ngtcp2_ssize(uint8_t* dest, std::size_t size)
  ngtcp2_ssize Write(std::size_t size, F&& write) {
    if (bytes_.size() < used_ + size) bytes_.resize(used_ + size);
    const std::size_t noted = protection_.size();
    ngtcp2_ssize n = 0;
    {
      ProtectLater later(protection_, bytes_.data());
      n = write(bytes_.data() + used_, size);
    }
    if (n > 0) {
      used_ += static_cast<std::size_t>(n);
      sizes_.push_back(static_cast<std::size_t>(n));
    } else {
      protection_.Truncate(noted);
    }
    return n;
  }
  // Whether another packet of `size` bytes fits.
  bool Fits(std::size_t size) const {
    return sizes_.size() < kMaxPackets && used_ + size <= kMaxBytes;
  }
  bool empty() const { return sizes_.empty(); }
  std::size_t count() const { return sizes_.size(); }
  std::size_t bytes() const { return used_; }
  std::span<uint8_t> packets() { return std::span(bytes_).first(used_); }
  std::span<const std::size_t> sizes() const { return sizes_; }
  PendingProtection& protection() { return protection_; }
  void Clear();

 private:
  std::vector<uint8_t> bytes_;  // its size is kept from use to use
  std::size_t used_ = 0;
  std::vector<std::size_t> sizes_;
  PendingProtection protection_;
};

class PacketSender {
 public:
  // Borrows the socket, which must outlive the sender; Stop closes it.
  PacketSender(net::UdpSocket& socket, const net::SocketAddr& remote);
  ~PacketSender();  // Stop, without waiting for what is queued
  PacketSender(const PacketSender&) = delete;
  PacketSender& operator=(const PacketSender&) = delete;

  // An empty batch, from those sent before where there are any.
  std::unique_ptr<PacketBatch> Take();
  // Sends `batch` after everything queued before it; an empty one only goes back to the pool.
  // Never waits; after Stop the batch is dropped.
  void Queue(std::unique_ptr<PacketBatch> batch);
  // Whether datagram writers should wait before they make more (WaitForRoom): a few batches
  // queued keep the thread busy, more would only add delay.
  bool HasRoom();
  // Waits until HasRoom or the sender stops; false when `deadline` passes first.
  bool WaitForRoom(net::Deadline deadline);
  // Lets what is queued out, waiting up to `limit` for it, then closes the socket (which ends
  // a send waiting for room in it) and ends the thread. Later batches are dropped.
  void Stop(std::chrono::milliseconds limit);

 private:
  void Run();
  void Send(PacketBatch& batch);

  net::UdpSocket& socket_;
  const net::SocketAddr remote_;

  std::mutex mu_;
  std::condition_variable queued_cv_;  // a batch queued, or stop
  std::condition_variable sent_cv_;    // batches sent, or stop
  std::deque<std::unique_ptr<PacketBatch>> queue_;  // guarded by mu_
  std::vector<std::unique_ptr<PacketBatch>> pool_;   // guarded by mu_
  bool sending_ = false;                             // guarded by mu_; batches taken, not done
  bool stopping_ = false;                            // guarded by mu_
  std::thread thread_;
};

}  // namespace hushway::quic
