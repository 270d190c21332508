// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <fmt/format.h>

#include "platform/windows/named_pipe.h"
#include "platform/windows/platform.h"
#include "platform/windows/program_text_win.h"
#include "platform/windows/service_install.h"
#include "platform/windows/service_link.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_error.h"
#include "platform/windows/windows_service.h"

namespace hushway::platform::windows {
namespace {

std::string ProgramDataFolder() {
  auto value = EnvironmentValue(L"ProgramData");
  return value ? Narrow(*value) : std::string();
}

}  // namespace

core::Status CheckPipeOwnerIsSystem(void* pipe, std::string_view name) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD err = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                    nullptr, nullptr, nullptr, &sd);
  if (err != ERROR_SUCCESS) {
    return core::Fail(core::Error::Wrap(fmt::format("dial {}: read the pipe's owner: ", name),
                                        WindowsError(err)));
  }
  const bool system = owner != nullptr && IsWellKnownSid(owner, WinLocalSystemSid);
  LocalFree(sd);
  if (!system) return core::Fail(fmt::format("dial {}: the pipe's owner is not LocalSystem", name));
  return {};
}

core::Result<std::unique_ptr<net::Conn>> DialServicePipe(const std::string& name) {
  auto conn = DialPipe(name, kServiceDialTimeout);
  if (!conn) return conn;
  auto* pipe = dynamic_cast<PipeEndpoint*>(conn->get());
  auto st = CheckPipeOwnerIsSystem(pipe->PipeHandle(), name);
  if (st) st = CheckPipeServer(pipe->PipeHandle(), name, *SystemPipeClients(), wfp::SystemIdentity());
  if (!st) {
    (*conn)->Close();
    return std::unexpected(st.error());
  }
  return conn;
}

std::unique_ptr<app::ServiceSystem> NewServiceSystem() {
  ServiceParts parts;
  parts.scm = svc::SystemScm();
  parts.clients = SystemPipeClients();
  parts.ownObjects = SystemOwnObjects();
  parts.identity = &wfp::SystemIdentity();
  parts.listen = ListenPipe;
  parts.programData = ProgramDataFolder();
  parts.folders = &SystemFolderSecurity();
  return std::make_unique<WindowsServiceSystem>(std::move(parts));
}

app::ServiceLink NewServiceLink() {
  app::ServiceLink link;
  link.dial = [] { return DialServicePipe(std::string(kPipeName)); };
  link.startAsUser = [] { return svc::StartServiceAsUser(*svc::SystemScm()); };
  return link;
}

}  // namespace hushway::platform::windows
