#include <windows.h>

#include <cstring>
#include <deque>
#include <vector>

#include "platform/windows/fwp_api.h"
#include "platform/windows/fwpm_declarations_win.h"
#include "platform/windows/system_library_win.h"
#include "platform/windows/wide_text.h"

namespace hushway::platform::windows::wfp {
namespace {

struct FwpFunctions {
  decltype(&FwpmEngineOpen0) engineOpen = nullptr;
  decltype(&FwpmEngineClose0) engineClose = nullptr;
  decltype(&FwpmTransactionBegin0) transactionBegin = nullptr;
  decltype(&FwpmTransactionCommit0) transactionCommit = nullptr;
  decltype(&FwpmTransactionAbort0) transactionAbort = nullptr;
  decltype(&FwpmProviderAdd0) providerAdd = nullptr;
  decltype(&FwpmSubLayerAdd0) subLayerAdd = nullptr;
  decltype(&FwpmFilterAdd0) filterAdd = nullptr;
  decltype(&FwpmFilterDeleteById0) filterDeleteById = nullptr;
  decltype(&FwpmGetAppIdFromFileName0) getAppIdFromFileName = nullptr;
  decltype(&FwpmFreeMemory0) freeMemory = nullptr;
  // Every call answers this when fwpuclnt.dll or one of its functions is missing.
  DWORD missing = ERROR_SUCCESS;
};

// The functions of `dll`, just loaded (null when it could not be).
FwpFunctions Load(HMODULE dll) {
  FwpFunctions f;
  if (dll == nullptr) {
    f.missing = GetLastError();
    return f;
  }
  const auto take = [&]<typename Fn>(Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    if (slot == nullptr) f.missing = ERROR_PROC_NOT_FOUND;
  };
  take(f.engineOpen, "FwpmEngineOpen0");
  take(f.engineClose, "FwpmEngineClose0");
  take(f.transactionBegin, "FwpmTransactionBegin0");
  take(f.transactionCommit, "FwpmTransactionCommit0");
  take(f.transactionAbort, "FwpmTransactionAbort0");
  take(f.providerAdd, "FwpmProviderAdd0");
  take(f.subLayerAdd, "FwpmSubLayerAdd0");
  take(f.filterAdd, "FwpmFilterAdd0");
  take(f.filterDeleteById, "FwpmFilterDeleteById0");
  take(f.getAppIdFromFileName, "FwpmGetAppIdFromFileName0");
  take(f.freeMemory, "FwpmFreeMemory0");
  return f;
}

GUID ToGuid(const Guid& g) {
  GUID out;
  static_assert(sizeof out == sizeof g.bytes);
  std::memcpy(&out, g.bytes.data(), sizeof out);
  return out;
}

HANDLE Native(FwpApi::Engine e) { return reinterpret_cast<HANDLE>(e); }

const GUID& LayerKey(Layer l) {
  switch (l) {
    case Layer::kConnectV4:
      return fwpm::kLayerAleAuthConnectV4;
    case Layer::kRecvAcceptV4:
      return fwpm::kLayerAleAuthRecvAcceptV4;
    case Layer::kConnectV6:
      return fwpm::kLayerAleAuthConnectV6;
    case Layer::kRecvAcceptV6:
      break;
  }
  return fwpm::kLayerAleAuthRecvAcceptV6;
}

const GUID& FieldKey(Field f) {
  switch (f) {
    case Field::kAppId:
      return fwpm::kConditionAleAppId;
    case Field::kUserId:
      return fwpm::kConditionAleUserId;
    case Field::kLocalInterface:
      return fwpm::kConditionIpLocalInterface;
    case Field::kProtocol:
      return fwpm::kConditionIpProtocol;
    case Field::kLocalPort:
      return fwpm::kConditionIpLocalPort;
    case Field::kRemotePort:
      return fwpm::kConditionIpRemotePort;
    case Field::kLocalAddress:
      return fwpm::kConditionIpLocalAddress;
    case Field::kRemoteAddress:
      return fwpm::kConditionIpRemoteAddress;
    case Field::kFlags:
      return fwpm::kConditionFlags;
    case Field::kIcmpType:
      return fwpm::kConditionIcmpType;
    case Field::kIcmpCode:
      break;
  }
  return fwpm::kConditionIcmpCode;
}

// Holds what the condition values point to until FwpmFilterAdd0 has returned.
class ConditionValues {
 public:
  FWP_CONDITION_VALUE0 Of(const Value& v) {
    FWP_CONDITION_VALUE0 out{};
    struct {
      ConditionValues& self;
      FWP_CONDITION_VALUE0& out;
      void operator()(std::uint8_t x) { out.type = FWP_UINT8, out.uint8 = x; }
      void operator()(std::uint16_t x) { out.type = FWP_UINT16, out.uint16 = x; }
      void operator()(std::uint32_t x) { out.type = FWP_UINT32, out.uint32 = x; }
      void operator()(std::uint64_t x) {
        out.type = FWP_UINT64;
        out.uint64 = &self.u64_.emplace_back(x);
      }
      void operator()(const V4AddrMask& m) {
        out.type = FWP_V4_ADDR_MASK;
        out.v4AddrMask = &self.v4_.emplace_back(FWP_V4_ADDR_AND_MASK{m.addr, m.mask});
      }
      void operator()(const V6AddrMask& m) {
        FWP_V6_ADDR_AND_MASK& slot = self.v6_.emplace_back();
        std::memcpy(slot.addr, m.addr.data(), 16);
        slot.prefixLength = m.prefixLength;
        out.type = FWP_V6_ADDR_MASK;
        out.v6AddrMask = &slot;
      }
      void operator()(const ByteArray16& a) {
        FWP_BYTE_ARRAY16& slot = self.array16_.emplace_back();
        std::memcpy(slot.byteArray16, a.bytes.data(), 16);
        out.type = FWP_BYTE_ARRAY16_TYPE;
        out.byteArray16 = &slot;
      }
      void operator()(const ByteBlob& b) {
        out.type = FWP_BYTE_BLOB_TYPE;
        out.byteBlob = &self.Blob(b.bytes);
      }
      void operator()(const SecurityDescriptor& sd) {
        out.type = FWP_SECURITY_DESCRIPTOR_TYPE;
        out.sd = &self.Blob(sd.bytes);
      }
    } visit{*this, out};
    std::visit(visit, v);
    return out;
  }

 private:
  // WFP only reads the bytes.
  FWP_BYTE_BLOB& Blob(const std::vector<std::uint8_t>& bytes) {
    return blobs_.emplace_back(
        FWP_BYTE_BLOB{static_cast<UINT32>(bytes.size()), const_cast<UINT8*>(bytes.data())});
  }
  // Deques keep the addresses handed out stable as they grow.
  std::deque<UINT64> u64_;
  std::deque<FWP_V4_ADDR_AND_MASK> v4_;
  std::deque<FWP_V6_ADDR_AND_MASK> v6_;
  std::deque<FWP_BYTE_ARRAY16> array16_;
  std::deque<FWP_BYTE_BLOB> blobs_;
};

// Display data from two of our texts, kept alive as long as this.
class DisplayData {
 public:
  DisplayData(const std::string& name, const std::string& description)
      : name_(Widen(name)), description_(Widen(description)) {}
  FWPM_DISPLAY_DATA0 Get() { return {name_.data(), description_.data()}; }

 private:
  std::wstring name_, description_;
};

class SystemFwpApi final : public FwpApi {
 public:
  explicit SystemFwpApi(FwpFunctions fn) : fn_(fn) {}

  std::uint32_t EngineOpen(const SessionSpec& spec, Engine* engine) override {
    if (fn_.missing != ERROR_SUCCESS) return fn_.missing;
    DisplayData display(spec.name, spec.description);
    FWPM_SESSION0 session{};
    session.displayData = display.Get();
    session.flags = spec.dynamic ? fwpm::kSessionFlagDynamic : 0;
    session.txnWaitTimeoutInMSec = spec.txnWaitTimeoutMs;
    HANDLE handle = nullptr;
    const DWORD rc = fn_.engineOpen(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle);
    if (rc == ERROR_SUCCESS) *engine = reinterpret_cast<Engine>(handle);
    return rc;
  }

  std::uint32_t EngineClose(Engine e) override { return fn_.engineClose(Native(e)); }
  std::uint32_t TransactionBegin(Engine e) override { return fn_.transactionBegin(Native(e), 0); }
  std::uint32_t TransactionCommit(Engine e) override { return fn_.transactionCommit(Native(e)); }
  std::uint32_t TransactionAbort(Engine e) override { return fn_.transactionAbort(Native(e)); }

  std::uint32_t ProviderAdd(Engine e, const ProviderSpec& spec) override {
    DisplayData display(spec.name, spec.description);
    FWPM_PROVIDER0 provider{};
    provider.providerKey = ToGuid(spec.key);
    provider.displayData = display.Get();
    return fn_.providerAdd(Native(e), &provider, nullptr);
  }

  std::uint32_t SubLayerAdd(Engine e, const SubLayerSpec& spec) override {
    DisplayData display(spec.name, spec.description);
    GUID providerKey = ToGuid(spec.providerKey);
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = ToGuid(spec.key);
    sublayer.displayData = display.Get();
    sublayer.providerKey = &providerKey;
    sublayer.weight = spec.weight;
    return fn_.subLayerAdd(Native(e), &sublayer, nullptr);
  }

  std::uint32_t FilterAdd(Engine e, const Filter& f, const BaseObjects& base,
                          std::uint64_t* id) override {
    DisplayData display(f.name, "");
    GUID providerKey = ToGuid(base.provider);
    ConditionValues values;
    std::vector<FWPM_FILTER_CONDITION0> conditions;
    for (const Condition& c : f.conditions) {
      FWPM_FILTER_CONDITION0& slot = conditions.emplace_back();
      slot.fieldKey = FieldKey(c.field);
      slot.matchType = c.match == Match::kEqual ? FWP_MATCH_EQUAL : FWP_MATCH_FLAGS_ALL_SET;
      slot.conditionValue = values.Of(c.value);
    }
    FWPM_FILTER0 filter{};
    filter.displayData = display.Get();
    filter.flags = f.clearActionRight ? fwpm::kFilterFlagClearActionRight : 0;
    filter.providerKey = &providerKey;
    filter.layerKey = LayerKey(f.layer);
    filter.subLayerKey = ToGuid(base.filters);
    filter.weight.type = FWP_UINT8;
    filter.weight.uint8 = f.weight;
    filter.numFilterConditions = static_cast<UINT32>(conditions.size());
    filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
    filter.action.type = f.action == Action::kPermit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    UINT64 added = 0;
    const DWORD rc = fn_.filterAdd(Native(e), &filter, nullptr, &added);
    if (rc == ERROR_SUCCESS) *id = added;
    return rc;
  }

  std::uint32_t FilterDeleteById(Engine e, std::uint64_t id) override {
    return fn_.filterDeleteById(Native(e), id);
  }

  std::uint32_t GetAppIdFromFileName(const std::string& path, AppIdBlob* appId) override {
    if (fn_.missing != ERROR_SUCCESS) return fn_.missing;
    FWP_BYTE_BLOB* blob = nullptr;
    const DWORD rc = fn_.getAppIdFromFileName(Widen(path).c_str(), &blob);
    if (rc == ERROR_SUCCESS) *appId = {blob->data, blob->size, blob};
    return rc;
  }

  void FreeMemory(AppIdBlob appId) override {
    void* p = appId.owner;
    fn_.freeMemory(&p);
  }

 private:
  const FwpFunctions fn_;
};

}  // namespace

std::shared_ptr<FwpApi> SystemFwp() {
  // Loaded once: every supported Windows has the DLL in its system directory.
  static const auto api = std::make_shared<SystemFwpApi>(
      Load(LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)));
  return api;
}

std::shared_ptr<FwpApi> FwpFromLibrary(const std::string& path) {
  return std::make_shared<SystemFwpApi>(Load(LoadLibraryW(Widen(path).c_str())));
}

}  // namespace hushway::platform::windows::wfp
