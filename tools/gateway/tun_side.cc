/*
 * Connects the clients' tunnels to a TUN device. Packets from clients are written straight to the
 * device, while a reader thread takes packets out of it and looks up the tunnel by destination
 * address. The map holds weak references, so an entry does not keep a finished tunnel alive.
 */
#include "tools/gateway/tun_side.h"

#include <array>
#include <vector>

#include "core/log.h"
#include "platform/linux/rtnetlink.h"
#include "tools/gateway/login.h"
#include "platform/linux/tun_device.h"

namespace hushway::gateway {
namespace {

// The destination address of an IP packet; none for anything else.
std::optional<core::IPAddr> Destination(std::span<const std::uint8_t> p) {
  if (p.size() >= 20 && p[0] >> 4 == 4) return core::IPAddr::V4({p[16], p[17], p[18], p[19]});
  if (p.size() >= 40 && p[0] >> 4 == 6) {
    std::array<std::uint8_t, 16> b;
    std::copy(p.begin() + 24, p.begin() + 40, b.begin());
    return core::IPAddr::V6(b);
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::unique_ptr<TunSide>> TunSide::Open(const std::string& name,
                                                     const core::IPNet& pool) {
  // The same MTU that ConnectAnswer offers clients by default.
  auto dev = platform::newPlatformDevice(name, 1400);
  if (!dev) return core::Fail(core::Error::Wrap("tun " + name + ": ", dev.error()));
  auto* luid = dynamic_cast<engine::luidProvider*>(dev->get());
  auto rtnl = platform::Rtnl::Open();
  if (!rtnl) return std::unexpected(rtnl.error());
  std::unique_ptr<TunSide> side(new TunSide(std::move(*dev)));
  const core::IPNet local{AddressPool(pool).Gateway(), pool.prefix};
  if (luid != nullptr) {
    if (auto ok = rtnl->AddAddress(static_cast<int>(luid->LUID()), local); !ok) {
      return core::Fail(core::Error::Wrap("tun address " + local.ToString() + ": ", ok.error()));
    }
  }
  // Started last, so the failing returns above leave no thread behind. The raw pointer stays valid
  // because the destructor joins the thread.
  side->reader_ = std::thread([s = side.get()] { s->ReadLoop(); });
  core::logf("gateway: tun {} up with {}", name, local.ToString());
  return side;
}

TunSide::~TunSide() {
  (void)dev_->Close();
  // The close comes first because ReadLoop ends only when a read fails. There is no thread to join
  // when Open failed early.
  if (reader_.joinable()) reader_.join();
}

void TunSide::Attach(const std::shared_ptr<Tunnel>& t) {
  std::lock_guard lock(mu_);
  byAddress_[t->address().ToString()] = t;
}

void TunSide::Detach(const std::shared_ptr<Tunnel>& t) {
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(t->address().ToString());
  // A newer tunnel may have taken over the address; a late Detach of the old one must not remove
  // its successor.
  if (it != byAddress_.end() && it->second.lock() == t) byAddress_.erase(it);
}

void TunSide::FromClient(std::span<const std::span<const std::uint8_t>> packets, Tunnel&) {
  (void)dev_->WritePackets(packets);
}

std::shared_ptr<Tunnel> TunSide::For(const core::IPAddr& dst) {
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(dst.ToString());
  // An expired reference also gives null, and ReadLoop then drops the packet. A live one is
  // returned as an owner, which keeps the tunnel alive during the send.
  return it == byAddress_.end() ? nullptr : it->second.lock();
}

void TunSide::ReadLoop() {
  std::vector<std::uint8_t> buf(65535);
  while (true) {
    auto n = dev_->Read(buf);
    if (!n) return;
    const std::span<const std::uint8_t> packet(buf.data(), *n);
    auto dst = Destination(packet);
    if (!dst) continue;
    // Outside the lock: sending may block on a slow client.
    if (auto t = For(*dst)) (void)t->SendPacket(packet);
  }
}

}  // namespace hushway::gateway
