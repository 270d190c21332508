// The engine operations the desktop application needs, whichever way the engine is reached:
// the control client (engine inside the service) or an adapter over an engine in the
// application's own process. The application holds exactly one for its whole life.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/ip.h"
#include "engine/snapshot.h"

namespace hushway::tunnelrpc {

class backend {
 public:
  virtual ~backend() = default;

  virtual core::Status Connect(const std::string& server, const std::string& user,
                               const std::string& pass, const std::string& tier,
                               const std::string& proto) = 0;
  virtual void Disconnect() = 0;
  // A fresh gateway session on the current credentials while the adapter stays up.
  virtual void Renew() = 0;
  // Replaces the credentials (and the tier when non-empty), then renews.
  virtual void RenewWith(const std::string& user, const std::string& pass,
                         const std::string& tier) = 0;
  // Reconnects from a kill-switch block while keeping the block.
  virtual bool Retry(const std::string& user, const std::string& pass) = 0;
  virtual void SetAllowLAN(bool on) = 0;
  virtual void SetBlockAds(bool on) = 0;
  // An empty list means: use the resolvers the gateway pushes.
  virtual void SetDNS(const std::vector<core::IPAddr>& resolvers) = 0;
  virtual void SetDebug(bool on) = 0;
  virtual void SetIdentity(const std::string& pub, const std::string& dh) = 0;
  // Registers the single observer of state changes.
  virtual void SetOnUpdate(std::function<void(const engine::Snapshot&)> fn) = 0;
  virtual void SetPolicy(bool reconnect, core::Duration budget, bool killSwitch) = 0;
  virtual void SetTier(const std::string& tier) = 0;
  virtual engine::Snapshot Snapshot() = 0;
  virtual core::Status SwitchServer(const std::string& host) = 0;
};

}  // namespace hushway::tunnelrpc
