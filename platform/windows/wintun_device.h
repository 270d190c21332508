// The tunnel's virtual adapter on Windows: a Wintun adapter with its packet session, one IP
// packet per Read and per Write. Read is called by one task; Write by several at once; Close
// wakes a blocked Read, ends the session and removes the adapter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/error.h"
#include "engine/interfaces.h"
#include "platform/windows/wintun_api.h"

namespace hushway::platform::windows {

inline constexpr const char* kTunnelType = "WireGuard";
// Ring size of the packet session: Wintun wants a power of two.
inline constexpr std::uint32_t kRingCapacity = 0x800000;

class WintunDevice final : public engine::Device, public engine::luidProvider {
 public:
  WintunDevice(std::shared_ptr<WintunApi> api, WintunApi::Adapter adapter,
               WintunApi::Session session, std::string name);
  ~WintunDevice() override;

  core::Status Close() override;
  std::string Name() override { return name_; }
  // Blocks until a packet comes or Close is called; then fails with kind kClosed.
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  core::Result<std::size_t> ReadWaiting(std::span<std::uint8_t> buf) override;
  // A full ring drops the packet, as the driver does, and reports it written.
  core::Result<std::size_t> Write(std::span<const std::uint8_t> packet) override;
  std::uint64_t LUID() override { return luid_; }

 private:
  // One queued packet, or 0 when none is; the caller holds io_mu_.
  core::Result<std::size_t> takeQueued(std::span<std::uint8_t> buf);

  const std::shared_ptr<WintunApi> api_;
  // Read and Write hold io_mu_ shared while they use the session; Close takes it exclusively
  // after waking the reader, so no call touches an ended session.
  std::shared_mutex io_mu_;
  const WintunApi::Adapter adapter_;
  const WintunApi::Session session_;
  std::atomic<bool> closed_{false};
  const std::string name_;
  const std::uint64_t luid_;  // read at creation: the adapter is gone after Close
};

// Creates the adapter `name` and starts its packet session. `mtu` is not applied to the
// interface: Windows keeps its own.
core::Result<std::unique_ptr<engine::Device>> NewWintunDevice(std::shared_ptr<WintunApi> api,
                                                              const std::string& name);

}  // namespace hushway::platform::windows
