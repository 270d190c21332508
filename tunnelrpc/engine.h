// The engine as the control server drives it: the tunnel engine's control surface. The
// service hands Server an implementation over its one engine; tests use a recording fake.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/ip.h"
#include "engine/snapshot.h"

namespace hushway::tunnelrpc {

class Engine {
 public:
  virtual ~Engine() = default;

  // Runs the whole connection attempt; the server calls it on a task of its own.
  virtual core::Status Connect(const std::string& server, const std::string& user,
                               const std::string& pass, const std::string& tier,
                               const std::string& proto) = 0;
  virtual void Disconnect() = 0;
  virtual void Renew() = 0;
  virtual void RenewWith(const std::string& user, const std::string& pass,
                         const std::string& tier) = 0;
  virtual bool Retry(const std::string& user, const std::string& pass) = 0;
  virtual void SetAllowLAN(bool on) = 0;
  virtual void SetBlockAds(bool on) = 0;
  virtual void SetDNS(const std::vector<core::IPAddr>& resolvers) = 0;
  // The single observer of state changes; it may be called from any engine thread.
  virtual void SetOnUpdate(std::function<void(const engine::Snapshot&)> fn) = 0;
  virtual void SetPolicy(bool reconnect, core::Duration budget, bool killSwitch) = 0;
  virtual void SetTier(const std::string& tier) = 0;
  virtual engine::Snapshot Snapshot() = 0;
  virtual core::Status SwitchServer(const std::string& host) = 0;
};

}  // namespace hushway::tunnelrpc
