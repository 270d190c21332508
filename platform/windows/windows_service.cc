#include "platform/windows/windows_service.h"

#include "core/log.h"
#include "core/path_text.h"
#include "platform/windows/service_install.h"
#include "platform/windows/service_run.h"
#include "platform/windows/windows_error.h"

namespace hushway::platform::windows {

std::string ServiceLogPath(std::string_view programData) {
  std::string base(programData.empty() ? R"(C:\ProgramData)" : programData);
  while (base.size() > 1 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  return base + R"(\CorvaneHushway\logs\service.log)";
}

WindowsServiceSystem::WindowsServiceSystem(ServiceParts parts) : parts_(std::move(parts)) {}

core::Result<int> WindowsServiceSystem::Run(
    const std::function<app::ServiceExit(app::ServiceControl&)>& main) {
  svc::ServiceRun run(*parts_.scm, main);
  if (const auto rc = parts_.scm->RunDispatcher(std::string(svc::kServiceName), run); rc != 0) {
    return std::unexpected(WindowsError(rc));
  }
  return 0;
}

core::Status WindowsServiceSystem::Install() {
  return svc::InstallService(*parts_.scm, *parts_.identity);
}

core::Status WindowsServiceSystem::Uninstall() { return svc::UninstallService(*parts_.scm); }

core::Status WindowsServiceSystem::PrepareEndpoint() {
  // Without these every ordinary user's check of the service fails (and falls back to an
  // engine without rights); the administrators' passes all the same, so the service goes on.
  if (auto st = AllowServerCheck(*parts_.ownObjects); !st) {
    core::logf("service: let users check the service: {}", st.error().text());
  }
  if (const auto rc = parts_.scm->DescriptorFromSddl(std::string(kPipeSddl), &pipeDescriptor_);
      rc != 0) {
    return std::unexpected(WindowsError(rc));
  }
  return {};
}

std::string WindowsServiceSystem::EndpointName() { return std::string(kPipeName); }

core::Result<std::unique_ptr<net::Listener>> WindowsServiceSystem::Listen() {
  return parts_.listen(std::string(kPipeName), pipeDescriptor_);
}

core::Result<tunnelrpc::Peer> WindowsServiceSystem::AuthorizeClient(net::Conn& conn) {
  return AuthorizePipeClient(conn, *parts_.clients, *parts_.identity);
}

std::filesystem::path WindowsServiceSystem::LogPath() {
  return core::PathFromUtf8(ServiceLogPath(parts_.programData));
}

core::Status WindowsServiceSystem::PrepareLogFolder() {
  return PrepareServiceLogFolder(*parts_.folders, ServiceLogPath(parts_.programData));
}

}  // namespace hushway::platform::windows
