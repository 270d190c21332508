// The packet side for runs as root inside a network namespace: clients' packets go out
// through a TUN device that holds the pool's gateway address, and packets the kernel routes
// into it reach the client whose tunnel address they are for. Forwarding and address
// translation beyond the device are the namespace's own settings (sysctl, nftables).
//
// Clients' packets are written by a thread of the side's own: the kernel forwards a written
// packet on the writing thread, and on a client's reader it would take the time that reading
// and decrypting the next packets need.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/ip.h"
#include "engine/interfaces.h"
#include "tools/gateway/tunnel.h"

namespace hushway::gateway {

class TunSide final : public PacketSide {
 public:
  // Creates the device `name`, gives it the pool's first address and starts reading it.
  static core::Result<std::unique_ptr<TunSide>> Open(const std::string& name, const core::IPNet& pool);
  ~TunSide() override;  // writes what is queued, closes the device and waits for the reader

  void Attach(const std::shared_ptr<Tunnel>& t) override;
  void Detach(const std::shared_ptr<Tunnel>& t) override;
  // Queues the packets for the writer; waits while a lot is queued already.
  void FromClient(std::span<const std::span<const std::uint8_t>> packets, Tunnel& from) override;

 private:
  explicit TunSide(std::unique_ptr<engine::Device> dev) : dev_(std::move(dev)) {}
  void ReadLoop();
  void WriteLoop();
  std::shared_ptr<Tunnel> For(const core::IPAddr& dst);

  std::unique_ptr<engine::Device> dev_;
  std::thread reader_;
  std::thread writer_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<Tunnel>> byAddress_;  // guarded by mu_; key: address text

  std::mutex out_mu_;
  std::condition_variable queued_cv_;  // packets queued, or closing
  std::condition_variable room_cv_;    // the writer took the queue, or closing
  std::vector<std::uint8_t> out_bytes_;  // guarded by out_mu_; the packets back to back
  std::vector<std::size_t> out_sizes_;   // guarded by out_mu_
  bool closing_ = false;                 // guarded by out_mu_
};

}  // namespace hushway::gateway
