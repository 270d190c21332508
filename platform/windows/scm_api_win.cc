// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cstring>

#include "core/log.h"
#include "platform/windows/scm_api.h"
#include "platform/windows/wide_text.h"

namespace hushway::platform::windows::svc {
namespace {

SC_HANDLE Native(ScHandle h) { return reinterpret_cast<SC_HANDLE>(h); }

std::uint32_t Answer(BOOL ok) { return ok ? ERROR_SUCCESS : GetLastError(); }

std::uint32_t Opened(SC_HANDLE h, ScHandle* out) {
  if (h == nullptr) return GetLastError();
  *out = reinterpret_cast<ScHandle>(h);
  return ERROR_SUCCESS;
}

// The dispatcher calls ServiceMain without a context: the one service of this process.
std::wstring g_serviceName;
ServiceEntry* g_entry = nullptr;

DWORD WINAPI HandleControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  return static_cast<ServiceEntry*>(context)->Control(control);
}

VOID WINAPI ServiceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE status =
      RegisterServiceCtrlHandlerExW(g_serviceName.c_str(), HandleControl, g_entry);
  if (status == nullptr) {
    core::logf("service: register control handler: error {}", GetLastError());
    return;
  }
  g_entry->Main(reinterpret_cast<StatusHandle>(status));
}

class SystemScmApi final : public ScmApi {
 public:
  std::uint32_t OpenManager(std::uint32_t access, ScHandle* scm) override {
    return Opened(OpenSCManagerW(nullptr, nullptr, access), scm);
  }

  std::uint32_t CreateService(ScHandle scm, const ServiceConfig& c, ScHandle* service) override {
    return Opened(
        CreateServiceW(Native(scm), Widen(c.name).c_str(), Widen(c.displayName).c_str(), c.access,
                       c.type, c.startType, c.errorControl, Widen(c.binaryPath).c_str(), nullptr,
                       nullptr, nullptr, nullptr, nullptr),
        service);
  }

  std::uint32_t OpenService(ScHandle scm, const std::string& name, std::uint32_t access,
                            ScHandle* service) override {
    return Opened(OpenServiceW(Native(scm), Widen(name).c_str(), access), service);
  }

  std::uint32_t SetDescription(ScHandle service, const std::string& text) override {
    std::wstring wide = Widen(text);
    SERVICE_DESCRIPTIONW info{wide.data()};
    return Answer(ChangeServiceConfig2W(Native(service), SERVICE_CONFIG_DESCRIPTION, &info));
  }

  std::uint32_t SetSidType(ScHandle service, std::uint32_t sidType) override {
    SERVICE_SID_INFO info{sidType};
    return Answer(ChangeServiceConfig2W(Native(service), SERVICE_CONFIG_SERVICE_SID_INFO, &info));
  }

  std::uint32_t SetFailureActions(ScHandle service, const FailureActions& a) override {
    std::vector<SC_ACTION> actions;
    for (std::uint32_t delay : a.restartDelaysMs) actions.push_back({SC_ACTION_RESTART, delay});
    SERVICE_FAILURE_ACTIONSW info{a.resetPeriodSeconds, nullptr, nullptr,
                                  static_cast<DWORD>(actions.size()), actions.data()};
    return Answer(ChangeServiceConfig2W(Native(service), SERVICE_CONFIG_FAILURE_ACTIONS, &info));
  }

  std::uint32_t SetFailureActionsOnNonCrashFailures(ScHandle service, bool on) override {
    SERVICE_FAILURE_ACTIONS_FLAG info{on ? TRUE : FALSE};
    return Answer(
        ChangeServiceConfig2W(Native(service), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &info));
  }

  std::uint32_t SetServiceDacl(ScHandle service,
                               const std::vector<std::uint8_t>& descriptor) override {
    auto* sd = const_cast<std::uint8_t*>(descriptor.data());
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return GetLastError();
    return SetSecurityInfo(Native(service), SE_SERVICE, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                           dacl, nullptr);
  }

  std::uint32_t Start(ScHandle service) override {
    return Answer(StartServiceW(Native(service), 0, nullptr));
  }

  std::uint32_t Stop(ScHandle service) override {
    SERVICE_STATUS status{};
    return Answer(ControlService(Native(service), SERVICE_CONTROL_STOP, &status));
  }

  std::uint32_t QueryState(ScHandle service, std::uint32_t* state) override {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(Native(service), &status)) return GetLastError();
    *state = status.dwCurrentState;
    return ERROR_SUCCESS;
  }

  std::uint32_t Delete(ScHandle service) override { return Answer(DeleteService(Native(service))); }

  void Close(ScHandle handle) override { CloseServiceHandle(Native(handle)); }

  void Sleep(std::chrono::milliseconds d) override { ::Sleep(static_cast<DWORD>(d.count())); }

  std::uint32_t DescriptorFromSddl(const std::string& sddl,
                                   std::vector<std::uint8_t>* descriptor) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1,
                                                              &sd, &size)) {
      return GetLastError();
    }
    const auto* bytes = static_cast<const std::uint8_t*>(sd);
    descriptor->assign(bytes, bytes + size);
    LocalFree(sd);
    return ERROR_SUCCESS;
  }

  std::uint32_t RunDispatcher(const std::string& name, ServiceEntry& entry) override {
    g_serviceName = Widen(name);
    g_entry = &entry;
    SERVICE_TABLE_ENTRYW table[] = {{g_serviceName.data(), ServiceMain}, {nullptr, nullptr}};
    return Answer(StartServiceCtrlDispatcherW(table));
  }

  std::uint32_t SetStatus(StatusHandle status, const ServiceStatus& r) override {
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, r.state,      r.controlsAccepted, r.win32ExitCode,
                     r.serviceSpecificExitCode, r.checkPoint, r.waitHint};
    return Answer(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(status), &s));
  }
};

}  // namespace

std::shared_ptr<ScmApi> SystemScm() {
  static const auto api = std::make_shared<SystemScmApi>();
  return api;
}

}  // namespace hushway::platform::windows::svc
