// The service roles on Windows: the tunnel service under the service manager, its named pipe
// "\\.\pipe\CorvaneHushway" for the control channel, the check of pipe clients and the log
// under ProgramData. Portable over the narrow system interfaces, so its calls are proved by
// recording fakes; the program gets the real one from platform.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/service.h"
#include "platform/windows/pipe_client_check.h"
#include "platform/windows/process_identity.h"
#include "platform/windows/scm_api.h"
#include "platform/windows/server_check_access.h"
#include "platform/windows/service_log_folder.h"

namespace hushway::platform::windows {

inline constexpr std::string_view kPipeName = R"(\\.\pipe\CorvaneHushway)";
// LocalSystem owns the pipe; the DACL is protected, gives full access to LocalSystem and the
// administrators, and to interactive users the file rights to read and write data
// (FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0x12019f) without FILE_CREATE_PIPE_INSTANCE (4,
// the bit FILE_APPEND_DATA shares): an instance of the pipe they made would carry this very
// descriptor and pass for the service's.
inline constexpr std::string_view kPipeSddl =
    "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";

// The service log under the ProgramData folder (`programData`, "C:\ProgramData" when empty).
std::string ServiceLogPath(std::string_view programData);

struct ServiceParts {
  std::shared_ptr<svc::ScmApi> scm;
  std::shared_ptr<PipeClientApi> clients;
  std::shared_ptr<OwnObjectsApi> ownObjects;  // the service's own process and token
  wfp::ProcessIdentity* identity = nullptr;  // process-wide
  // Listens on a named pipe with a self-relative security descriptor.
  std::function<core::Result<std::unique_ptr<net::Listener>>(
      const std::string& name, const std::vector<std::uint8_t>& descriptor)>
      listen;
  std::string programData;  // the ProgramData folder, empty when not set
  FolderSecurityApi* folders = nullptr;  // process-wide; for the log folder
};

class WindowsServiceSystem final : public app::ServiceSystem {
 public:
  explicit WindowsServiceSystem(ServiceParts parts);

  // The dispatcher's error when the process was not started by the service manager.
  core::Result<int> Run(const std::function<app::ServiceExit(app::ServiceControl&)>& main) override;
  core::Status Install() override;
  core::Status Uninstall() override;
  // Lets interactive users check this process as the pipe's server (AllowServerCheck; a
  // refusal is logged) and builds the pipe's security descriptor from its SDDL, for Listen.
  core::Status PrepareEndpoint() override;
  std::string EndpointName() override;
  core::Result<std::unique_ptr<net::Listener>> Listen() override;
  core::Result<tunnelrpc::Peer> AuthorizeClient(net::Conn& conn) override;
  std::filesystem::path LogPath() override;
  // Refuses a log folder someone else could have made or aimed elsewhere, and protects it.
  core::Status PrepareLogFolder() override;

 private:
  const ServiceParts parts_;
  std::vector<std::uint8_t> pipeDescriptor_;  // set by PrepareEndpoint
};

}  // namespace hushway::platform::windows
