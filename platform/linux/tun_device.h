// The tunnel's virtual adapter on Linux: a TUN interface carrying bare IP packets (no packet
// information header), one packet per Read and per Write. Its identifier (LUID) is the
// interface index. The interface lives as long as the device: Close removes it.
//
// The interface takes checksum and TCP segmentation offloads, so the kernel hands a TCP flow's
// data over in reads of up to 64 KB; Read cuts them back into packets of the interface's MTU.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/interfaces.h"
#include "platform/linux/tun_offload.h"

namespace hushway::platform {

// The MTU the interface gets: outside 576..65535 it falls back to 1400.
int EffectiveMtu(std::int64_t mtu);

class TunDevice final : public engine::Device, public engine::luidProvider {
 public:
  // Takes the open TUN descriptor and an eventfd that Close signals.
  TunDevice(int fd, int wake_fd, std::string name, int index);
  ~TunDevice() override;

  core::Status Close() override;
  std::string Name() override { return name_; }
  // Blocks until a packet comes or Close is called; then fails with kind kClosed.
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  core::Result<std::size_t> ReadWaiting(std::span<std::uint8_t> buf) override;
  // Safe from several threads: each write hands the kernel one whole packet.
  core::Result<std::size_t> Write(std::span<const std::uint8_t> packet) override;
  core::Status WritePackets(std::span<const std::span<const std::uint8_t>> packets) override;
  std::uint64_t LUID() override { return static_cast<std::uint64_t>(index_); }

 private:
  // One queued packet, or 0 when none is; the caller holds io_mu_.
  core::Result<std::size_t> readQueued(std::span<std::uint8_t> buf);

  // Hands the kernel `header` and then `packet`; the caller holds io_mu_.
  core::Status writeParts(std::span<const std::uint8_t> header,
                          std::span<const std::uint8_t> packet);

  std::mutex join_mu_;
  SegmentJoiner joiner_;  // guarded by join_mu_

  // What the last read from the kernel holds and has not handed out yet.
  std::mutex read_mu_;
  std::vector<std::uint8_t> read_;  // guarded by read_mu_
  OffloadedRead queued_;            // guarded by read_mu_; points into read_

  // Read and Write hold it shared while they use the descriptors; Close takes it exclusively
  // after waking readers, so no call ever touches a closed (or reused) descriptor.
  std::shared_mutex io_mu_;
  int fd_;       // guarded by io_mu_ (closed under the exclusive lock)
  int wake_fd_;  // guarded by io_mu_
  std::atomic<bool> closed_{false};
  const std::string name_;
  const int index_;
};

// Whether this process has made a TUN interface called `name`.
bool IsTunnelAdapterName(const std::string& name);

// Creates the TUN interface `name` (removing a stale one of that name first), sets its MTU and
// brings it up.
core::Result<std::unique_ptr<engine::Device>> newPlatformDevice(const std::string& name,
                                                                std::int64_t mtu);

}  // namespace hushway::platform
