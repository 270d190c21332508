// The packet side for runs as root inside a network namespace: clients' packets go out
// through a TUN device that holds the pool's gateway address, and packets the kernel routes
// into it reach the client whose tunnel address they are for. Forwarding and address
// translation beyond the device are the namespace's own settings (sysctl, nftables).
#pragma once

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
  ~TunSide() override;  // closes the device and waits for the reader

  void Attach(const std::shared_ptr<Tunnel>& t) override;
  void Detach(const std::shared_ptr<Tunnel>& t) override;
  void FromClient(std::span<const std::span<const std::uint8_t>> packets, Tunnel& from) override;

 private:
  explicit TunSide(std::unique_ptr<engine::Device> dev) : dev_(std::move(dev)) {}
  void ReadLoop();
  std::shared_ptr<Tunnel> For(const core::IPAddr& dst);

  std::unique_ptr<engine::Device> dev_;
  std::thread reader_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<Tunnel>> byAddress_;  // guarded by mu_; key: address text
};

}  // namespace hushway::gateway
