// The adapter layer over the Wintun driver: the few functions of wintun.dll the adapter needs,
// one to one, plus the adapter's name (which wintun.dll does not report) and the wait of a
// blocked Read. The real implementation loads the DLL (wintun_api_win.cc); tests use a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"

namespace hushway::platform::windows {

class WintunApi {
 public:
  // Opaque handles; each implementation decides what they point to.
  struct AdapterObject;
  struct SessionObject;
  using Adapter = AdapterObject*;
  using Session = SessionObject*;

  virtual ~WintunApi() = default;

  // A new adapter; the driver chooses its GUID. Fails with "Unable to load library: ..."
  // when wintun.dll cannot be loaded.
  virtual core::Result<Adapter> CreateAdapter(const std::string& name,
                                              const std::string& tunnelType) = 0;
  // Releases the adapter and removes it from the system.
  virtual void CloseAdapter(Adapter adapter) = 0;
  virtual std::uint64_t GetAdapterLUID(Adapter adapter) = 0;
  // The name Windows shows for the adapter.
  virtual core::Result<std::string> AdapterName(Adapter adapter) = 0;

  // `capacity` is the ring size, a power of two.
  virtual core::Result<Session> StartSession(Adapter adapter, std::uint32_t capacity) = 0;
  virtual void EndSession(Session session) = 0;

  // The next outgoing packet, which stays valid until released; fails with kind kWouldBlock
  // while the ring is empty.
  virtual core::Result<std::span<const std::uint8_t>> ReceivePacket(Session session) = 0;
  virtual void ReleaseReceivePacket(Session session, const std::uint8_t* packet) = 0;
  // Room for one incoming packet of `size` bytes; fails with kind kWouldBlock while the ring
  // is full. Safe from several threads at once, as is SendPacket.
  virtual core::Result<std::uint8_t*> AllocateSendPacket(Session session, std::uint32_t size) = 0;
  virtual void SendPacket(Session session, const std::uint8_t* packet) = 0;

  // Blocks until the session may have a packet to receive or Wake was called for it. Once
  // woken, a session stays woken: every later wait returns at once.
  virtual void WaitForPacket(Session session) = 0;
  virtual void Wake(Session session) = 0;
};

// The process's adapter layer over wintun.dll (Windows only, wintun_api_win.cc). The DLL is
// loaded on the first CreateAdapter, from the program's folder or the system directory only;
// the driver's log messages go to the process log.
std::shared_ptr<WintunApi> SystemWintun();

}  // namespace hushway::platform::windows
