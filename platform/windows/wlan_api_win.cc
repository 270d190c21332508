/*
 * Binds five functions of wlanapi.dll at run time and offers them through WlanApi, with the
 * system's records passed on as plain bytes. Compile-time checks tie the layout constants for
 * those bytes to the Windows structures. Bind must have returned true before any other method is
 * called, as the others use the stored pointers without a check. A handle from OpenHandle then
 * serves the enumeration and the queries, whose results go back through FreeMemory.
 */
#include <windows.h>
#include <wlanapi.h>

#include <cstddef>
#include <cstring>
#include <mutex>

#include "platform/windows/desktop_apis.h"
#include "platform/windows/system_library_win.h"
#include "platform/windows/windows_desktop.h"

namespace hushway::platform::windows {
namespace {

// The offsets the portable reader uses are those of the system's records.
static_assert(offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo) == wlan_layout::kListItems);
static_assert(sizeof(WLAN_INTERFACE_INFO) == wlan_layout::kInterfaceSize);
static_assert(offsetof(WLAN_INTERFACE_INFO, isState) == wlan_layout::kInterfaceState);
// The SSID record sits inside the association attributes, which sit inside the connection
// attributes, so its position from the start of the block is the sum of the offsets.
static_assert(offsetof(WLAN_CONNECTION_ATTRIBUTES, wlanAssociationAttributes) +
                  offsetof(WLAN_ASSOCIATION_ATTRIBUTES, dot11Ssid) ==
              wlan_layout::kSsidLength);
static_assert(offsetof(WLAN_CONNECTION_ATTRIBUTES, wlanAssociationAttributes) +
                  offsetof(WLAN_ASSOCIATION_ATTRIBUTES, dot11Ssid) +
                  offsetof(DOT11_SSID, ucSSID) ==
              wlan_layout::kSsid);
static_assert(offsetof(WLAN_CONNECTION_ATTRIBUTES, wlanSecurityAttributes) ==
              wlan_layout::kSecurityEnabled);
static_assert(sizeof(WLAN_CONNECTION_ATTRIBUTES) == wlan_layout::kAttributesSize);
// Pins the numeric values of both enumerators; the build stops if the Windows headers disagree.
static_assert(wlan_opcode_value_type_query_only == 0 && wlan_intf_opcode_current_connection == 7);

using OpenFn = DWORD(WINAPI*)(DWORD, PVOID, PDWORD, PHANDLE);
using CloseFn = DWORD(WINAPI*)(HANDLE, PVOID);
using EnumFn = DWORD(WINAPI*)(HANDLE, PVOID, PWLAN_INTERFACE_INFO_LIST*);
using QueryFn = DWORD(WINAPI*)(HANDLE, const GUID*, WLAN_INTF_OPCODE, PVOID, PDWORD, PVOID*,
                               PWLAN_OPCODE_VALUE_TYPE);
using FreeFn = VOID(WINAPI*)(PVOID);

class SystemWlanApi final : public WlanApi {
 public:
  bool Bind() override {
    std::lock_guard lock(mu_);
    // open_ doubles as the "bound" mark, so later calls return without loading anything.
    if (open_ != nullptr) return true;
    auto dll = LoadSystemLibrary(L"wlanapi.dll");
    if (!dll) return false;
    auto open = Export<OpenFn>(*dll, "wlanapi.dll", "WlanOpenHandle");
    auto close = Export<CloseFn>(*dll, "wlanapi.dll", "WlanCloseHandle");
    auto enumerate = Export<EnumFn>(*dll, "wlanapi.dll", "WlanEnumInterfaces");
    auto query = Export<QueryFn>(*dll, "wlanapi.dll", "WlanQueryInterface");
    auto free = Export<FreeFn>(*dll, "wlanapi.dll", "WlanFreeMemory");
    // Nothing has been stored yet, so one missing export leaves the object unbound and a later
    // Bind tries again.
    if (!open || !close || !enumerate || !query || !free) return false;
    close_ = *close;
    enum_ = *enumerate;
    query_ = *query;
    free_ = *free;
    // Stored after the other four, so a set open_ means that the whole group is present.
    open_ = *open;
    return true;
  }
  std::uint32_t OpenHandle(std::uint32_t version, void** handle) override {
    DWORD negotiated = 0;
    HANDLE h = nullptr;
    // The negotiated version is received but not passed on; callers get only the result code and
    // the handle.
    const DWORD r = open_(version, nullptr, &negotiated, &h);
    *handle = h;
    return r;
  }
  void CloseHandle(void* handle) override { close_(handle, nullptr); }
  std::uint32_t EnumInterfaces(void* handle, const std::uint8_t** list) override {
    PWLAN_INTERFACE_INFO_LIST l = nullptr;
    // On success the list is memory allocated by the WLAN API, which the caller must hand to
    // FreeMemory.
    const DWORD r = enum_(handle, nullptr, &l);
    *list = reinterpret_cast<const std::uint8_t*>(l);
    return r;
  }
  std::uint32_t QueryCurrentConnection(void* handle, const std::uint8_t* guid,
                                       const std::uint8_t** attributes,
                                       std::uint32_t* size) override {
    GUID id;
    // Copied into a real GUID because the caller's pointer is to plain bytes, which need not be
    // aligned for one.
    std::memcpy(&id, guid, sizeof id);
    DWORD n = 0;
    PVOID data = nullptr;
    // The value type is not requested, hence the last null. `data` and `n` start as null and 0, so
    // a failing query that leaves them alone yields an empty result.
    const DWORD r = query_(handle, &id, wlan_intf_opcode_current_connection, nullptr, &n, &data,
                           nullptr);
    *attributes = static_cast<const std::uint8_t*>(data);
    *size = n;
    return r;
  }
  // The const is taken off only because the system function wants a plain pointer; callers see the
  // records as read-only.
  void FreeMemory(const void* memory) override { free_(const_cast<void*>(memory)); }

 private:
  // Bound once under mu_ (page calls may race to it), read-only afterwards; the library stays
  // loaded for the process.
  std::mutex mu_;
  OpenFn open_ = nullptr;
  CloseFn close_ = nullptr;
  EnumFn enum_ = nullptr;
  QueryFn query_ = nullptr;
  FreeFn free_ = nullptr;
};

}  // namespace

std::unique_ptr<WlanApi> NewWlanApi() { return std::make_unique<SystemWlanApi>(); }

}  // namespace hushway::platform::windows
