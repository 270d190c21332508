/*
 * Moves IP packets between the caller's buffers and the rings of a Wintun session, and owns the
 * adapter and the session from creation to Close. NewWintunDevice creates the adapter, starts the
 * session and hands both to the device. Reads and writes share io_mu_ and check closed_ under it;
 * Close sets the flag, wakes the reader and then takes the lock alone to tear down.
 */
#include "platform/windows/wintun_device.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "engine/net/conn.h"

namespace hushway::platform::windows {

// The LUID is read through the member api_, as the parameter has already been moved from. That
// relies on api_ being declared before luid_ in the class.
WintunDevice::WintunDevice(std::shared_ptr<WintunApi> api, WintunApi::Adapter adapter,
                           WintunApi::Session session, std::string name)
    : api_(std::move(api)),
      adapter_(adapter),
      session_(session),
      name_(std::move(name)),
      luid_(api_->GetAdapterLUID(adapter)) {}

WintunDevice::~WintunDevice() { (void)Close(); }

core::Status WintunDevice::Close() {
  // The exchange lets one caller through, so the session and adapter are released once even when
  // the destructor follows an explicit Close.
  if (closed_.exchange(true)) return {};
  // Must come before the lock: a blocked Read holds io_mu_ shared while it waits, so locking first
  // would wait for a reader that nobody wakes.
  api_->Wake(session_);
  std::unique_lock lock(io_mu_);
  api_->EndSession(session_);
  api_->CloseAdapter(adapter_);
  return {};
}

core::Result<std::size_t> WintunDevice::Read(std::span<std::uint8_t> buf) {
  std::shared_lock lock(io_mu_);
  while (true) {
    if (closed_) return std::unexpected(net::ClosedError());
    // Returns on an error or a packet; 0 means the ring was empty, so the loop waits and then
    // checks closed_ again.
    if (auto n = takeQueued(buf); !n || *n > 0) return n;
    api_->WaitForPacket(session_);
  }
}

core::Result<std::size_t> WintunDevice::ReadWaiting(std::span<std::uint8_t> buf) {
  std::shared_lock lock(io_mu_);
  if (closed_) return std::unexpected(net::ClosedError());
  return takeQueued(buf);
}

core::Result<std::size_t> WintunDevice::takeQueued(std::span<std::uint8_t> buf) {
  auto packet = api_->ReceivePacket(session_);
  if (!packet) {
    if (packet.error().kind() == core::ErrorKind::kWouldBlock) return 0;
    return std::unexpected(
        core::Error::Wrap(fmt::format("read from {}: ", name_), packet.error()));
  }
  const std::size_t n = packet->size();
  // A packet that does not fit is not copied even in part, but it is still released below, so it
  // does not keep its place in the ring. The size was saved beforehand because the span is invalid
  // after the release.
  if (n <= buf.size()) std::memcpy(buf.data(), packet->data(), n);
  api_->ReleaseReceivePacket(session_, packet->data());
  if (n > buf.size()) {
    return core::Fail(fmt::format("read from {}: a {}-byte packet does not fit in {} bytes",
                                  name_, n, buf.size()));
  }
  return n;
}

core::Result<std::size_t> WintunDevice::Write(std::span<const std::uint8_t> packet) {
  std::shared_lock lock(io_mu_);
  if (closed_) return std::unexpected(net::ClosedError());
  auto room = api_->AllocateSendPacket(session_, static_cast<std::uint32_t>(packet.size()));
  if (!room) {
    if (room.error().kind() == core::ErrorKind::kWouldBlock) return packet.size();
    return std::unexpected(core::Error::Wrap(fmt::format("write to {}: ", name_), room.error()));
  }
  std::memcpy(*room, packet.data(), packet.size());
  api_->SendPacket(session_, *room);
  return packet.size();
}

core::Result<std::unique_ptr<engine::Device>> NewWintunDevice(std::shared_ptr<WintunApi> api,
                                                              const std::string& name) {
  // Wintun's adapters live as long as the process that created them, and wintun.dll has no
  // call that removes another process's adapter: a crashed run leaves nothing to clean up.
  auto adapter = api->CreateAdapter(name, kTunnelType);
  if (!adapter)
    return std::unexpected(core::Error::Wrap("Error creating interface: ", adapter.error()));
  auto session = api->StartSession(*adapter, kRingCapacity);
  if (!session) {
    // No device exists yet to close the adapter, so it is removed here.
    api->CloseAdapter(*adapter);
    return std::unexpected(core::Error::Wrap("Error starting session: ", session.error()));
  }
  auto reported = api->AdapterName(*adapter);
  // A missing or empty reported name is not fatal; the requested one then serves for Name() and
  // the error texts.
  std::string actual = reported && !reported->empty() ? *reported : name;
  return std::make_unique<WintunDevice>(std::move(api), *adapter, *session, std::move(actual));
}

}  // namespace hushway::platform::windows
