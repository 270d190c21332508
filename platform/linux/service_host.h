// The tunnel service on Linux: a systemd unit running `hushway --service` as root, its control
// endpoint a Unix socket under /run/hushway that every user may reach, and the checks of each
// client: who it is (tunnel_users.h) and, as a second lock, that it runs the installed program.
// One service at a time: the one that serves holds a lock in the same folder. HUSHWAY_RUNTIME_DIR
// moves the folder (for tests).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/backend_select.h"
#include "app/service.h"
#include "platform/linux/tunnel_users.h"

namespace hushway::platform {

inline constexpr const char* kServiceUnit = "hushway.service";

// Where the control socket lives.
std::filesystem::path ServiceRuntimeDir();
std::filesystem::path ControlSocketPath();

// The unit that runs `exe --service`: restarted whenever it ends, without a limit (but not for
// an endpoint it could not make, exit codes 65 and 66), with a clean-up after every stop, so a
// crash never leaves traffic blocked or routed into a tunnel that is gone, and with room for
// its clients: descriptors and threads for the control server's caps and the engine.
std::string SystemdUnit(const std::filesystem::path& exe);

// The polkit rule that lets a user of the active local session (or of the group hushway) start
// the unit, so the application can start a stopped service without a password.
std::string PolkitRule();

// The service runs its program as root: installing fails unless only root can change the file
// and every folder above it.
core::Status CheckInstallable(const std::filesystem::path& program);

// The service's process exit code for a run that ended with `exit`.
int ServiceExitCode(const app::ServiceExit& exit);

// The Linux form of the client check: the peer of `fd` must be a user that `rule` admits and
// (pinned by a pidfd, so that a pid used again by another process cannot pass) run this
// process's executable file, or the file now installed at `program`, the path the service was
// started from (a new version put in its place is let in before the service restarts).
core::Result<tunnelrpc::Peer> AuthorizeControlClient(int fd, const std::filesystem::path& program,
                                                     const AdmissionRule& rule);

std::unique_ptr<app::ServiceSystem> NewServiceSystem();

// dialService (the socket's server must be root) and startServiceAsUser (systemd over D-Bus).
app::ServiceLink NewServiceLink();

// Removes what a service that ended left behind: a kill-switch table, host routes, a replaced
// resolv.conf. Run by systemd after every stop of the unit.
void CleanUpAfterService();

}  // namespace hushway::platform
