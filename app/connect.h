// `hushway connect SERVER ...`: one session in this process, for scripts, the demo and
// people at a terminal. Every published Snapshot goes to standard output as one JSON line;
// the log goes to standard error.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ip.h"
#include "app/backend_select.h"
#include "engine/engine.h"
#include "engine/network_listener.h"

namespace hushway::app {

struct ConnectOptions {
  std::string server;
  std::string user;
  bool passwordStdin = false;
  std::string proto = "auto";
  bool reconnect = true;
  std::chrono::seconds reconnectBudget{0};  // 0: the engine's default
  bool killSwitch = false;
  std::vector<core::IPAddr> dns;
  bool blockAds = false;
  bool allowLAN = true;
  std::string tokenFile;
};

// The words after "connect". Errors name the option at fault.
core::Result<ConnectOptions> ParseConnectArgs(std::span<const std::string> args);

// What the program gives the command from the platform it runs on.
// Watches for the user's requests to stop the program while it lives (see SessionPlatform).
class StopRequests {
 public:
  virtual ~StopRequests() = default;
};

struct SessionPlatform {
  engine::Platform parts;                         // adapter and router makers
  std::function<core::Status()> checkPrivileges;  // fails with a text for people
  // Readies the system before anything dials a gateway (gateway sockets marked for the kill
  // switch, a crashed run repaired).
  std::function<void()> prepare;
  // Sends the system's network changes to the listener (held weakly) from then on.
  std::function<void(std::shared_ptr<engine::NetworkListener>)> watchNetwork;
  // How this system reaches its tunnel service; empty where there is none.
  ServiceLink service;
  // Calls `stop` on a thread of its own whenever the user asks the program to stop (SIGINT,
  // SIGTERM, SIGHUP or SIGQUIT; Ctrl+C on Windows) while the returned watch lives; fails with
  // a text for people when it cannot watch. Empty: nobody can ask.
  std::function<core::Result<std::unique_ptr<StopRequests>>(std::function<void()> stop)>
      watchStopRequests;
  // Removes what a session of this machine that has ended left in place (the clean-up the
  // service's unit runs after the service stops) and says what it removed, one phrase each;
  // what a live session put in place stays. Empty where nothing outlives a process.
  std::function<std::vector<std::string>()> cleanUpAfterEndedSession;
};
void SetSessionPlatform(SessionPlatform platform);

// Runs the command until the session ends or the user asks it to stop. Returns an exit code. The session
// runs in the tunnel service when one answers, else in this process (which needs the rights).
int RunConnect(std::span<const std::string> args, std::istream& in, std::ostream& out,
               std::ostream& err);

// `hushway status`: the service's snapshot as one JSON line; kExitNoService without a service.
int RunStatus(std::ostream& out, std::ostream& err);
// `hushway disconnect`: ends the service's session. Without a service it removes what an ended
// session of this machine left (a killed `hushway connect`'s kill switch, say) and says what.
int RunDisconnect(std::ostream& err);

}  // namespace hushway::app
