// The filtering-platform calls the kill switch makes, one to one with fwpuclnt.dll's: open and
// close a session, begin, commit and abort a transaction, add the provider, the sublayer and
// each filter, delete a filter, and read an executable's application identifier (freed with
// FreeMemory). Each
// returns the DLL's status: 0, or the Windows error code. The real implementation loads the
// DLL from the system directory (fwp_api_win.cc); tests record the calls.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/windows/filter_set.h"

namespace hushway::platform::windows::wfp {

struct Guid {
  std::array<std::uint8_t, 16> bytes{};  // as Windows lays out a GUID in memory
  bool operator==(const Guid&) const = default;
};

// A version 4 GUID from the system's random source.
Guid NewRandomGuid();

// FWPM_SESSION0: display data, FWPM_SESSION_FLAG_DYNAMIC and the transaction wait time-out.
struct SessionSpec {
  std::string name;
  std::string description;
  bool dynamic = false;
  std::uint32_t txnWaitTimeoutMs = 0;
};

// FWPM_PROVIDER0, not persistent, without data or service name.
struct ProviderSpec {
  Guid key;
  std::string name;
  std::string description;
};

// FWPM_SUBLAYER0 of the provider.
struct SubLayerSpec {
  Guid key;
  std::string name;
  std::string description;
  Guid providerKey;
  std::uint16_t weight = 0;
};

// The keys of one session's provider and sublayer, which every filter names.
struct BaseObjects {
  Guid provider;
  Guid filters;  // the sublayer
};

// An application identifier owned by WFP until FreeMemory.
struct AppIdBlob {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  void* owner = nullptr;
};

class FwpApi {
 public:
  struct EngineObject;
  using Engine = EngineObject*;

  virtual ~FwpApi() = default;
  // FwpmEngineOpen0 with no server name and RPC_C_AUTHN_WINNT.
  virtual std::uint32_t EngineOpen(const SessionSpec& session, Engine* engine) = 0;
  virtual std::uint32_t EngineClose(Engine engine) = 0;
  virtual std::uint32_t TransactionBegin(Engine engine) = 0;
  virtual std::uint32_t TransactionCommit(Engine engine) = 0;
  virtual std::uint32_t TransactionAbort(Engine engine) = 0;
  virtual std::uint32_t ProviderAdd(Engine engine, const ProviderSpec& provider) = 0;
  virtual std::uint32_t SubLayerAdd(Engine engine, const SubLayerSpec& sublayer) = 0;
  // The filter with no security descriptor; `id` receives the identifier Windows assigns.
  virtual std::uint32_t FilterAdd(Engine engine, const Filter& filter, const BaseObjects& base,
                                  std::uint64_t* id) = 0;
  virtual std::uint32_t FilterDeleteById(Engine engine, std::uint64_t id) = 0;
  virtual std::uint32_t GetAppIdFromFileName(const std::string& path, AppIdBlob* appId) = 0;
  virtual void FreeMemory(AppIdBlob appId) = 0;
};

// fwpuclnt.dll of this system (Windows only, fwp_api_win.cc).
std::shared_ptr<FwpApi> SystemFwp();
// The same calls into the DLL at `path`, which has fwpuclnt.dll's functions (Windows only):
// the tests' recording stand-in.
std::shared_ptr<FwpApi> FwpFromLibrary(const std::string& path);

}  // namespace hushway::platform::windows::wfp
