#include "tools/gateway/tun_side.h"

#include <array>
#include <vector>

#include "core/log.h"
#include "engine/cstp.h"
#include "platform/linux/rtnetlink.h"
#include "tools/gateway/login.h"
#include "platform/linux/tun_device.h"

namespace hushway::gateway {
namespace {

// What may wait for the writer before clients' readers wait too: far more than a burst.
constexpr std::size_t kMaxQueuedBytes = 4 << 20;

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
  side->reader_ = std::thread([s = side.get()] { s->ReadLoop(); });
  side->writer_ = std::thread([s = side.get()] { s->WriteLoop(); });
  core::logf("gateway: tun {} up with {}", name, local.ToString());
  return side;
}

TunSide::~TunSide() {
  {
    std::lock_guard lock(out_mu_);
    closing_ = true;
  }
  queued_cv_.notify_all();
  room_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  (void)dev_->Close();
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
  std::unique_lock lock(out_mu_);
  room_cv_.wait(lock, [&] { return closing_ || out_bytes_.size() < kMaxQueuedBytes; });
  if (closing_) return;
  const bool was_empty = out_sizes_.empty();  // else the writer is awake already
  for (const auto& p : packets) {
    out_bytes_.insert(out_bytes_.end(), p.begin(), p.end());
    out_sizes_.push_back(p.size());
  }
  if (was_empty) queued_cv_.notify_one();
}

void TunSide::WriteLoop() {
  // Swapped with the queue's, so both keep their capacity from round to round.
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> sizes;
  std::vector<std::span<const std::uint8_t>> packets;
  while (true) {
    {
      std::unique_lock lock(out_mu_);
      queued_cv_.wait(lock, [&] { return closing_ || !out_sizes_.empty(); });
      if (out_sizes_.empty()) return;  // closing, and everything is written
      std::swap(bytes, out_bytes_);
      std::swap(sizes, out_sizes_);
    }
    room_cv_.notify_all();
    packets.clear();
    std::size_t at = 0;
    for (const std::size_t size : sizes) {
      packets.push_back(std::span(bytes).subspan(at, size));
      at += size;
    }
    (void)dev_->WritePackets(packets);  // a lost packet is the kernel's affair, as on a link
    bytes.clear();
    sizes.clear();
  }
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
  // What a read brought for one client, sent in one go: what the kernel has queued for the
  // same client joins it, as on the client's own uplink.
  engine::FrameBatch batch;
  std::shared_ptr<Tunnel> to;
  const auto flush = [&] {
    // Outside the lock: sending may block on a slow client.
    if (to && !batch.Empty()) (void)to->SendPackets(batch);
    batch.Clear();
    to.reset();
  };
  auto n = dev_->Read(buf);
  while (n) {
    const std::span<const std::uint8_t> packet(buf.data(), *n);
    if (auto dst = Destination(packet)) {
      if (!to || to->address() != *dst) {
        flush();
        to = For(*dst);
      }
      if (to) {
        std::copy(packet.begin(), packet.end(), batch.Room().begin());
        batch.Add(packet.size());
      }
    }
    if (batch.Full()) flush();
    n = dev_->ReadWaiting(buf);
    if (n && *n == 0) {
      flush();
      n = dev_->Read(buf);
    }
  }
  flush();
}

}  // namespace hushway::gateway
