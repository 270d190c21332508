// Installing and removing the tunnel service through the service manager, and starting it as
// an ordinary user. Every handle opened here is closed on every way out.
#pragma once

#include <string_view>

#include "core/error.h"
#include "platform/windows/process_identity.h"
#include "platform/windows/scm_api.h"

namespace hushway::platform::windows::svc {

inline constexpr std::string_view kServiceName = "HushwayService";
// LocalSystem may query, start, stop and read the service; administrators may also change and
// delete it; interactive users may query and start it, but not stop it.
inline constexpr std::string_view kServiceDaclSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPLOCRRC;;;IU)";

inline constexpr int kCreateAttempts = 20;
inline constexpr std::chrono::milliseconds kCreateRetryWait{500};
inline constexpr int kStopPolls = 60;
inline constexpr std::chrono::milliseconds kStopPollWait{500};

// Replaces any earlier installation (stopped and deleted first), creates the service to run
// this executable with "--service", sets its failure actions and DACL (best effort) and starts
// it. A service still marked for deletion delays the creation by up to about 10 s.
core::Status InstallService(ScmApi& scm, wfp::ProcessIdentity& identity);

// Stops the service (waiting about 30 s at most) and deletes it; nothing installed, or a
// service already marked for deletion, is success. A service that cannot be opened (no
// administrator rights) is the error "open service: ...".
core::Status RemoveService(ScmApi& scm, ScHandle manager);

core::Status UninstallService(ScmApi& scm);

// Asks the manager, with the rights an interactive user has, to start the service: true when
// it was started or already runs.
bool StartServiceAsUser(ScmApi& scm);

}  // namespace hushway::platform::windows::svc
