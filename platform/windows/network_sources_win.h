// The Windows sources of the network change watcher: IP interface changes and unicast address
// changes from the IP helper API, resume from sleep from powrprof.dll (looked up at run time).
// Windows calls the callbacks on threads of its own, possibly several at once; each hands the
// interface's LUID (0 when Windows gave no row, and for resume) and a reason to the callback.
// Windows only.
#pragma once

// The IP helper headers need the socket ones first.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/windows/power_declarations_win.h"

namespace hushway::platform::windows {

class NetworkSources {
 public:
  using Callback = std::function<void(std::uint64_t luid, const std::string& reason)>;

  // Registers all three; one that fails is logged and left out, the others stay.
  static std::unique_ptr<NetworkSources> Start(Callback callback);
  // Cancels the registrations, waiting for callbacks under way (the process-wide instance is
  // never destroyed).
  ~NetworkSources();
  NetworkSources(const NetworkSources&) = delete;
  NetworkSources& operator=(const NetworkSources&) = delete;

  // Which registrations Windows accepted.
  bool interfaces() const { return interfaces_; }
  bool addresses() const { return addresses_; }
  bool resume() const { return resume_; }

  // The callbacks as Windows calls them; the context is the NetworkSources.
  static void WINAPI OnInterface(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE);
  static void WINAPI OnAddress(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE);
  static ULONG CALLBACK OnPower(PVOID context, ULONG type, PVOID setting);

 private:
  explicit NetworkSources(Callback callback) : callback_(std::move(callback)) {}

  Callback callback_;
  bool interfaces_ = false;
  bool addresses_ = false;
  bool resume_ = false;
  HANDLE interfaceHandle_ = nullptr;
  HANDLE addressHandle_ = nullptr;
  // Windows keeps a pointer to the record for as long as the registration lives.
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS power_{};
  HPOWERNOTIFY powerHandle_ = nullptr;
};

}  // namespace hushway::platform::windows
