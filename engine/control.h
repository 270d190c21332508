// The engine's control surface, declared once: what the desktop application, the command line
// and the control server do with an engine. The engine implements it (engine.h), and so does
// the control client (tunnelrpc/client.h), which carries each operation to the engine of the
// tunnel service.
#pragma once

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/ip.h"
#include "engine/notifier.h"
#include "engine/snapshot.h"

namespace hushway::engine {

class Control {
 public:
  virtual ~Control() = default;

  // Brings a session up; answers once it is up or failed ("already <state>" while one is up or
  // coming up).
  virtual core::Status Connect(const std::string& server, const std::string& user,
                               const std::string& pass, const std::string& tier,
                               const std::string& proto) = 0;
  // Ends the session (or the attempt under way) and publishes "disconnected".
  virtual void Disconnect() = 0;
  // A fresh login on a new transport while the adapter, routes and filters stay.
  virtual void Renew() = 0;
  // Replaces the credentials (and the tier when non-empty), then renews.
  virtual void RenewWith(const std::string& user, const std::string& pass,
                         const std::string& tier) = 0;
  // Ends a kill-switch hold by reconnecting; false when there is no hold to end.
  virtual bool Retry(const std::string& user, const std::string& pass) = 0;
  // Moves the session to another gateway.
  virtual core::Status SwitchServer(const std::string& host) = 0;
  virtual void SetTier(const std::string& tier) = 0;
  // A budget of zero or less means the default.
  virtual void SetPolicy(bool reconnect, core::Duration budget, bool killSwitch) = 0;
  // An empty list means: use the resolvers the gateway pushes.
  virtual void SetDNS(const std::vector<core::IPAddr>& resolvers) = 0;
  virtual void SetAllowLAN(bool allow) = 0;
  virtual void SetBlockAds(bool on) = 0;
  // Debug log lines on or off (in the engine's process).
  virtual void SetDebug(bool on) = 0;
  // The identity keys every later login carries, in place of those before (in the engine's
  // process): the tunnel service puts each user's pair in place before that user's session.
  virtual void SetIdentity(const std::string& pub, const std::string& dh) = 0;
  // The one observer of every published state.
  virtual void SetOnUpdate(Observer observer) = 0;
  virtual engine::Snapshot Snapshot() = 0;
};

}  // namespace hushway::engine
