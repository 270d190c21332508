// A stand-in for fwpuclnt.dll for the kill switch's tests under Wine: the functions the
// program calls, under their names, each recording as a line of text what it was handed, the
// way Windows reads it: every field of the session, provider, sublayer and filter records,
// GUIDs in their usual text form, values by their numeric data type. Nothing is filtered.
//
// For the test that loads it:
//   const char* HushwayRecordedFwpCalls()              every line so far, each ending in "\n"
//   void HushwayRecordingFwpFail(const char* fn, unsigned nth, DWORD code)
//                                                      the nth call of `fn` answers `code`
//   void HushwayRecordingFwpReset()                    forgets every call and failure: the DLL
//                                                      stays loaded from one test to the next
// clang-format off
#include <windows.h>
#include <fwpmu.h>
#include <sddl.h>
// clang-format on

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex mu;
std::string calls;                                          // guarded by mu
std::map<std::string, std::pair<unsigned, DWORD>> failing;  // guarded by mu
std::map<std::string, unsigned> counts;                     // guarded by mu
std::map<HANDLE, int> engines;                              // guarded by mu
std::string recorded;                                       // the copy handed out

std::string Format(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

std::string Text(const wchar_t* w) {
  if (w == nullptr) return "null";
  char buf[1024];
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, buf, sizeof buf, nullptr, nullptr);
  return "\"" + std::string(buf, n > 0 ? n - 1 : 0) + "\"";
}

std::string Guid(const GUID& g) {
  return Format("%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
}

std::string GuidAt(const GUID* g) { return g == nullptr ? "null" : Guid(*g); }

// " key=... name=... description=...": what every record of the platform starts with.
std::string Named(const GUID& key, const FWPM_DISPLAY_DATA0& display) {
  return " key=" + Guid(key) + " name=" + Text(display.name) +
         " description=" + Text(display.description);
}

std::string Hex(const UINT8* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += Format("%02x", p[i]);
  return out;
}

std::string Blob(const FWP_BYTE_BLOB* b) { return b == nullptr ? "null" : Hex(b->data, b->size); }

std::string Sid(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "invalid";
  std::string out = Text(text);
  LocalFree(text);
  return out.substr(1, out.size() - 2);
}

// A security descriptor as Windows reads it: its form, owner, group and the DACL's entries.
std::string Descriptor(const FWP_BYTE_BLOB* b) {
  if (b == nullptr) return "null";
  auto* sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(b->data);
  if (!IsValidSecurityDescriptor(sd) || GetSecurityDescriptorLength(sd) != b->size) {
    return "invalid(" + Hex(b->data, b->size) + ")";
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  PSID owner = nullptr, group = nullptr;
  BOOL ownerDefaulted = FALSE, groupDefaulted = FALSE, present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorOwner(sd, &owner, &ownerDefaulted);
  GetSecurityDescriptorGroup(sd, &group, &groupDefaulted);
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::string out = (control & SE_SELF_RELATIVE) ? "self-relative" : "absolute";
  out += " owner=" + (owner ? Sid(owner) : std::string("none"));
  out += " group=" + (group ? Sid(group) : std::string("none"));
  if (!present) return out + " dacl=none";
  out += defaulted ? " dacl(defaulted)=[" : " dacl=[";
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) break;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (i > 0) out += ", ";
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out += Format("type %u", header->AceType);
      continue;
    }
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    out += Format("allow flags=0x%x mask=0x%lx ", header->AceFlags, allowed->Mask) +
           Sid(const_cast<DWORD*>(&allowed->SidStart));
  }
  return out + "]";
}

// "type:value" with the data type's number (FWP_DATA_TYPE) and the value it selects.
std::string Value(const FWP_CONDITION_VALUE0& v) {
  const unsigned type = v.type;
  switch (type) {
    case 0:
      return "0:";
    case 1:
      return Format("1:%u", v.uint8);
    case 2:
      return Format("2:%u", v.uint16);
    case 3:
      return Format("3:0x%08x", v.uint32);
    case 4:
      return v.uint64 == nullptr ? "4:null" : Format("4:0x%016llx", *v.uint64);
    case 11:
      return v.byteArray16 == nullptr ? "11:null" : "11:" + Hex(v.byteArray16->byteArray16, 16);
    case 12:
      return "12:" + Blob(v.byteBlob);
    case 14:
      return "14:" + Descriptor(v.sd);
    case 0x100:
      return v.v4AddrMask == nullptr
                 ? "256:null"
                 : Format("256:0x%08x/0x%08x", v.v4AddrMask->addr, v.v4AddrMask->mask);
    case 0x101:
      return v.v6AddrMask == nullptr
                 ? "257:null"
                 : "257:" + Hex(v.v6AddrMask->addr, 16) + Format("/%u", v.v6AddrMask->prefixLength);
  }
  return Format("%u:?", type);
}

std::string Engine(HANDLE h) {
  auto it = engines.find(h);
  return it == engines.end() ? "@unknown" : Format("@%d", it->second);
}

// Records `line` and answers 0, or the error the test asked this call to fail with.
DWORD Answer(const std::string& fn, const std::string& line) {
  calls += line + "\n";
  const unsigned n = ++counts[fn];
  auto it = failing.find(fn);
  if (it != failing.end() && it->second.first == n) {
    calls += "-> failed\n";
    return it->second.second;
  }
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

DWORD WINAPI FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService,
                             SEC_WINNT_AUTH_IDENTITY_W* authIdentity, const FWPM_SESSION0* session,
                             HANDLE* engineHandle) {
  std::lock_guard lock(mu);
  std::string line = Format("open server=%s authn=%u identity=%s", Text(serverName).c_str(),
                            authnService, authIdentity == nullptr ? "null" : "set");
  if (session == nullptr) {
    line += " session=null";
  } else {
    line += Named(session->sessionKey, session->displayData) +
            Format(" flags=0x%x timeout=0x%x", session->flags, session->txnWaitTimeoutInMSec);
  }
  const DWORD rc = Answer("FwpmEngineOpen0", line);
  if (rc == ERROR_SUCCESS) {
    auto* handle = reinterpret_cast<HANDLE>(0x1000 + engines.size());
    engines[handle] = static_cast<int>(engines.size()) + 1;
    *engineHandle = handle;
  }
  return rc;
}

DWORD WINAPI FwpmEngineClose0(HANDLE engineHandle) {
  std::lock_guard lock(mu);
  return Answer("FwpmEngineClose0", "close " + Engine(engineHandle));
}

DWORD WINAPI FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
  std::lock_guard lock(mu);
  return Answer("FwpmTransactionBegin0",
                "begin " + Engine(engineHandle) + Format(" flags=%u", flags));
}

DWORD WINAPI FwpmTransactionCommit0(HANDLE engineHandle) {
  std::lock_guard lock(mu);
  return Answer("FwpmTransactionCommit0", "commit " + Engine(engineHandle));
}

DWORD WINAPI FwpmTransactionAbort0(HANDLE engineHandle) {
  std::lock_guard lock(mu);
  return Answer("FwpmTransactionAbort0", "abort " + Engine(engineHandle));
}

DWORD WINAPI FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* p,
                              PSECURITY_DESCRIPTOR sd) {
  std::lock_guard lock(mu);
  return Answer("FwpmProviderAdd0",
                "provider " + Engine(engineHandle) + Named(p->providerKey, p->displayData) +
                    Format(" flags=0x%x data=%s", p->flags,
                           Hex(p->providerData.data, p->providerData.size).c_str()) +
                    " service=" + Text(p->serviceName) + " sd=" + (sd ? "set" : "null"));
}

DWORD WINAPI FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* s,
                              PSECURITY_DESCRIPTOR sd) {
  std::lock_guard lock(mu);
  return Answer("FwpmSubLayerAdd0",
                "sublayer " + Engine(engineHandle) + Named(s->subLayerKey, s->displayData) +
                    Format(" flags=0x%x", s->flags) + " provider=" + GuidAt(s->providerKey) +
                    " data=" + Hex(s->providerData.data, s->providerData.size) +
                    Format(" weight=0x%x", s->weight) + " sd=" + (sd ? "set" : "null"));
}

DWORD WINAPI FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* f, PSECURITY_DESCRIPTOR sd,
                            UINT64* id) {
  std::lock_guard lock(mu);
  std::string line = "filter " + Engine(engineHandle) + Named(f->filterKey, f->displayData) +
                     Format(" flags=0x%x", f->flags) + " provider=" + GuidAt(f->providerKey) +
                     " data=" + Hex(f->providerData.data, f->providerData.size) +
                     " layer=" + Guid(f->layerKey) + " sublayer=" + Guid(f->subLayerKey);
  FWP_CONDITION_VALUE0 weight{};
  weight.type = f->weight.type;
  weight.uint64 = f->weight.uint64;  // the whole union
  line += " weight=" + Value(weight);
  line += Format(" action=0x%x", f->action.type) + " callout=" + Guid(f->action.calloutKey);
  line += Format(" context=0x%llx sd=%s id=%s", f->rawContext, sd ? "set" : "null",
                 id ? "out" : "null");
  line += Format(" conditions=%u", f->numFilterConditions);
  for (UINT32 i = 0; i < f->numFilterConditions && f->filterCondition != nullptr; ++i) {
    const FWPM_FILTER_CONDITION0& c = f->filterCondition[i];
    line += "\n  " + Guid(c.fieldKey) + Format(" match=%u ", c.matchType) + Value(c.conditionValue);
  }
  const DWORD rc = Answer("FwpmFilterAdd0", line);
  if (rc == ERROR_SUCCESS && id != nullptr) *id = 5000 + counts["FwpmFilterAdd0"];
  return rc;
}

DWORD WINAPI FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
  std::lock_guard lock(mu);
  return Answer("FwpmFilterDeleteById0", "delete " + Engine(engineHandle) + Format(" id=%llu", id));
}

DWORD WINAPI FwpmGetAppIdFromFileName0(const wchar_t* fileName, FWP_BYTE_BLOB** appId) {
  std::lock_guard lock(mu);
  const std::string name = Text(fileName);
  const DWORD rc = Answer("FwpmGetAppIdFromFileName0", "appid " + name);
  if (rc != ERROR_SUCCESS) return rc;
  // Windows answers with the file's device path in UTF-16; any bytes will do here, as long
  // as they are the ones the filters carry afterwards.
  const std::string id = "appid:" + name.substr(1, name.size() - 2);
  auto* blob = static_cast<FWP_BYTE_BLOB*>(
      HeapAlloc(GetProcessHeap(), 0, sizeof(FWP_BYTE_BLOB) + id.size()));
  blob->size = static_cast<UINT32>(id.size());
  blob->data = reinterpret_cast<UINT8*>(blob + 1);
  std::memcpy(blob->data, id.data(), id.size());
  *appId = blob;
  return ERROR_SUCCESS;
}

void WINAPI FwpmFreeMemory0(void** p) {
  std::lock_guard lock(mu);
  calls += std::string("free ") + (p != nullptr && *p != nullptr ? "memory" : "nothing") + "\n";
  if (p != nullptr && *p != nullptr) {
    HeapFree(GetProcessHeap(), 0, *p);
    *p = nullptr;
  }
}

const char* HushwayRecordedFwpCalls() {
  std::lock_guard lock(mu);
  recorded = calls;
  return recorded.c_str();
}

void HushwayRecordingFwpFail(const char* fn, unsigned nth, DWORD code) {
  std::lock_guard lock(mu);
  failing[fn] = {nth, code};
}

void HushwayRecordingFwpReset() {
  std::lock_guard lock(mu);
  calls.clear();
  failing.clear();
  counts.clear();
  engines.clear();
}

}  // extern "C"
