#include "platform/windows/network_sources_win.h"

#include "core/log.h"
#include "platform/windows/power_events.h"
#include "platform/windows/system_library_win.h"
#include "platform/windows/windows_error.h"

namespace hushway::platform::windows {
namespace {

// The IP helper functions, from the system directory.
struct IpHelper {
  decltype(&NotifyIpInterfaceChange) notifyInterface = nullptr;
  decltype(&NotifyUnicastIpAddressChange) notifyAddress = nullptr;
  decltype(&CancelMibChangeNotify2) cancel = nullptr;
};

core::Result<IpHelper> LoadIpHelper() {
  auto dll = LoadSystemLibrary(L"iphlpapi.dll");
  if (!dll) return std::unexpected(dll.error());
  auto a =
      Export<decltype(&NotifyIpInterfaceChange)>(*dll, "iphlpapi.dll", "NotifyIpInterfaceChange");
  auto b = Export<decltype(&NotifyUnicastIpAddressChange)>(*dll, "iphlpapi.dll",
                                                           "NotifyUnicastIpAddressChange");
  auto c =
      Export<decltype(&CancelMibChangeNotify2)>(*dll, "iphlpapi.dll", "CancelMibChangeNotify2");
  if (!a) return std::unexpected(a.error());
  if (!b) return std::unexpected(b.error());
  if (!c) return std::unexpected(c.error());
  return IpHelper{*a, *b, *c};
}

const core::Result<IpHelper>& Helper() {
  static const auto helper = LoadIpHelper();
  return helper;
}

// The registration and cancellation in powrprof.dll; both null when the DLL or the functions
// are missing.
struct PowerFunctions {
  POWER_REGISTER_SUSPEND_RESUME_NOTIFICATION subscribe = nullptr;
  POWER_UNREGISTER_SUSPEND_RESUME_NOTIFICATION unsubscribe = nullptr;
};

PowerFunctions Power() {
  static const PowerFunctions power = [] {
    auto dll = LoadSystemLibrary(L"powrprof.dll");
    if (!dll) return PowerFunctions{};
    auto subscribe = Export<POWER_REGISTER_SUSPEND_RESUME_NOTIFICATION>(
        *dll, "powrprof.dll", "PowerRegisterSuspendResumeNotification");
    auto unsubscribe = Export<POWER_UNREGISTER_SUSPEND_RESUME_NOTIFICATION>(
        *dll, "powrprof.dll", "PowerUnregisterSuspendResumeNotification");
    if (!subscribe || !unsubscribe) return PowerFunctions{};
    return PowerFunctions{*subscribe, *unsubscribe};
  }();
  return power;
}

}  // namespace

std::unique_ptr<NetworkSources> NetworkSources::Start(Callback callback) {
  std::unique_ptr<NetworkSources> s(new NetworkSources(std::move(callback)));
  const auto& helper = Helper();
  if (!helper) {
    core::logf("netwatch: interface notifications unavailable: {}", helper.error().text());
    core::logf("netwatch: address notifications unavailable: {}", helper.error().text());
  } else {
    DWORD rc =
        helper->notifyInterface(AF_UNSPEC, OnInterface, s.get(), FALSE, &s->interfaceHandle_);
    s->interfaces_ = rc == NO_ERROR;
    if (!s->interfaces_) {
      s->interfaceHandle_ = nullptr;
      core::logf("netwatch: interface notifications unavailable: {}", WindowsError(rc).text());
    }
    rc = helper->notifyAddress(AF_UNSPEC, OnAddress, s.get(), FALSE, &s->addressHandle_);
    s->addresses_ = rc == NO_ERROR;
    if (!s->addresses_) {
      s->addressHandle_ = nullptr;
      core::logf("netwatch: address notifications unavailable: {}", WindowsError(rc).text());
    }
  }
  const PowerFunctions power = Power();
  if (power.subscribe == nullptr) return s;  // older Windows: no log line
  s->power_ = {OnPower, s.get()};
  const DWORD rc = power.subscribe(DEVICE_NOTIFY_CALLBACK, &s->power_, &s->powerHandle_);
  s->resume_ = rc == ERROR_SUCCESS;
  if (!s->resume_) {
    s->powerHandle_ = nullptr;
    core::logf("netwatch: resume notifications unavailable ({})", rc);
  }
  return s;
}

NetworkSources::~NetworkSources() {
  // Cancelling waits for callbacks under way, so none runs on a freed object.
  if (const auto& helper = Helper()) {
    if (interfaceHandle_ != nullptr) helper->cancel(interfaceHandle_);
    if (addressHandle_ != nullptr) helper->cancel(addressHandle_);
  }
  if (powerHandle_ != nullptr) Power().unsubscribe(powerHandle_);
}

void WINAPI NetworkSources::OnInterface(PVOID context, PMIB_IPINTERFACE_ROW row,
                                        MIB_NOTIFICATION_TYPE) {
  static_cast<NetworkSources*>(context)->callback_(row != nullptr ? row->InterfaceLuid.Value : 0,
                                                   "interface");
}

void WINAPI NetworkSources::OnAddress(PVOID context, PMIB_UNICASTIPADDRESS_ROW row,
                                      MIB_NOTIFICATION_TYPE) {
  static_cast<NetworkSources*>(context)->callback_(row != nullptr ? row->InterfaceLuid.Value : 0,
                                                   "address");
}

ULONG CALLBACK NetworkSources::OnPower(PVOID context, ULONG type, PVOID) {
  if (IsResumeEvent(type)) static_cast<NetworkSources*>(context)->callback_(0, "resume");
  return 0;
}

}  // namespace hushway::platform::windows
