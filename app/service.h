// The service roles of the program: the tunnel service that owns the one engine and serves the
// control channel to the desktop application (and the command line), and its installation and
// removal. The logic is the same on every system; what a system's service manager, control
// endpoint and client check look like is behind ServiceSystem.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "app/connect.h"
#include "core/error.h"
#include "engine/net/conn.h"
#include "engine/net/listener.h"
#include "tunnelrpc/peer.h"

namespace hushway::app {

inline constexpr std::string_view kServiceDisplayName = "Corvane Hushway";
inline constexpr std::string_view kServiceDescription =
    "Keeps the Hushway VPN tunnel and its kill switch running.";

// How a run of the service ended, as its manager is told. A service-specific code (the
// endpoint could not be made) is not a crash: the manager does not restart the service for it.
struct ServiceExit {
  bool serviceSpecific = false;
  std::uint32_t code = 0;
  bool operator==(const ServiceExit&) const = default;
};

// The service manager's side of one run, as the main routine sees it.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Running, accepting stop and shutdown requests.
  virtual void ReportRunning() = 0;
  // Blocks until the manager asks the service to stop or shut down, or stops asking anything,
  // or the service asked itself (RequestStop).
  virtual void AwaitStop() = 0;
  virtual void ReportStopping() = 0;
  // Ends AwaitStop from within the service, from any thread: it cannot go on serving.
  virtual void RequestStop() = 0;
};

// What the service roles need of the operating system.
class ServiceSystem {
 public:
  virtual ~ServiceSystem() = default;
  // "--service": hands `main` to the service manager and returns when the service has stopped,
  // with the process's exit code. Outside the manager it fails with the manager's error.
  virtual core::Result<int> Run(const std::function<ServiceExit(ServiceControl&)>& main) = 0;
  virtual core::Status Install() = 0;    // "--install-service": replaces any earlier one
  virtual core::Status Uninstall() = 0;  // "--uninstall-service": nothing installed is fine
  // The control endpoint's access rules (owner, who may connect).
  virtual core::Status PrepareEndpoint() = 0;
  virtual std::string EndpointName() = 0;
  virtual core::Result<std::unique_ptr<net::Listener>> Listen() = 0;
  // Who is at the other end of `conn`, when that user may use the tunnel and runs the
  // installed program (authorizePipeClient); why not otherwise.
  virtual core::Result<tunnelrpc::Peer> AuthorizeClient(net::Conn& conn) = 0;
  virtual std::filesystem::path LogPath() = 0;  // service.log
  // Makes the log's folder ready before the log opens in it; an error keeps the log out of
  // it. This one only creates the folder.
  virtual core::Status PrepareLogFolder();
};

// Runs the role the first argument selects ("--service", "--install-service",
// "--uninstall-service", in any letter case); false, with nothing done, when it selects none.
// A role that fails prints its error to `err` and sets `exitCode` to 1.
bool handleServiceCommand(std::span<const std::string> args, ServiceSystem& system,
                          const SessionPlatform& platform, std::string_view version,
                          std::ostream& err, int& exitCode);

// The service's main routine: its log, the endpoint (refused while another service serves
// it), the gateway key, one engine with the network watcher, the control server on the
// endpoint; at a stop request the tunnel is disconnected (an attempt still talking to a
// gateway is cut off) before the service reports stopped. Should serving end otherwise, the
// service stops with exit code 1, so that its manager starts it again.
ServiceExit serviceMain(ServiceSystem& system, ServiceControl& control,
                        const SessionPlatform& platform, std::string_view version);

// Opens the system's service.log (its folder prepared first, one older generation kept past
// 2 MiB) for every log line of the process and writes the start line. A log that cannot be
// opened leaves logging where it was.
void initServiceLogging(ServiceSystem& system, std::string_view version);

}  // namespace hushway::app
