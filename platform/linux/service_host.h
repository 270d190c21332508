// The tunnel service on Linux: a systemd unit running `hushway --service` as root, its control
// endpoint a Unix socket under /run/hushway that ordinary users may connect to, and the check
// that only this very executable file may drive it. HUSHWAY_RUNTIME_DIR moves the socket (for
// tests).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/backend_select.h"
#include "app/service.h"

namespace hushway::platform {

inline constexpr const char* kServiceUnit = "hushway.service";

// Where the control socket lives.
std::filesystem::path ServiceRuntimeDir();
std::filesystem::path ControlSocketPath();

// The unit that runs `exe --service`: restarted when it fails (but not for an endpoint it could
// not make, exit codes 65 and 66), and with a clean-up after every stop, so a crash never
// leaves traffic blocked or routed into a tunnel that is gone.
std::string SystemdUnit(const std::filesystem::path& exe);

// The service's process exit code for a run that ended with `exit`.
int ServiceExitCode(const app::ServiceExit& exit);

// The Linux form of the client check: the peer of `fd` (pinned by a pidfd, so that a pid used
// again by another process cannot pass) must run the executable file `self` itself.
core::Status AuthorizeControlClient(int fd, const std::filesystem::path& self);

std::unique_ptr<app::ServiceSystem> NewServiceSystem();

// dialService (the socket's server must be root) and startServiceAsUser (systemd over D-Bus).
app::ServiceLink NewServiceLink();

// Removes what a service that ended left behind: a kill-switch table, host routes, a replaced
// resolv.conf. Run by systemd after every stop of the unit.
void CleanUpAfterService();

}  // namespace hushway::platform
