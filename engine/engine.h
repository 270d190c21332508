// The tunnel engine: one object per process that owns a VPN session with a gateway (the
// gateway stream, the virtual adapter, the router and the tasks that move packets) and tells
// the rest of the system about it only through Snapshot records, published to one observer
// after every change and once per stats tick while connected.
//
// The operations below are the engine's control surface. Each hands its request to the
// lifecycle (lifecycle.h), the one owner of the session's state, and waits for its answer; a
// call returns once the observer has seen what it published. The observer runs on the
// engine's own notifier task and may call back into the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/ip.h"
#include "engine/dialer.h"
#include "engine/lifecycle.h"
#include "engine/network_debounce.h"
#include "engine/network_listener.h"
#include "engine/notifier.h"
#include "engine/pump.h"
#include "engine/snapshot.h"

namespace hushway::testing {
class EngineTestPeer;
}

namespace hushway::engine {

// Process-wide: debug log lines ("[dbg] ...") on or off.
void SetDebug(bool on);

class Engine final : public NetworkListener {
 public:
  // `dialer` opens gateway streams for the life of the engine; null only in tests that never
  // dial. `cfg` holds the TLS options of the QUIC path. The engine's tasks act in the network
  // namespace of the thread that makes it.
  explicit Engine(std::unique_ptr<Dialer> dialer, Config cfg = {}, PumpTimings timings = {},
                  Platform platform = {});
  // Tears down what is left of a session (publishing nothing) and waits for every task.
  ~Engine() override;

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A copy of the published state.
  engine::Snapshot Snapshot();
  // Replaces the one observer; it is not called at once, and the old one is never called
  // again once this returns.
  void SetOnUpdate(Observer observer);
  // Sets the account tier and publishes.
  void SetTier(const std::string& tier);
  // Stores the reconnect policy; publishes nothing. A budget of zero or less means the default.
  void SetPolicy(bool reconnect, core::Duration budget, bool killSwitch);

  // Brings a session up and answers once it is up or failed; fails with "already <state>"
  // while one is up or coming up, and with "cancelled" when a Disconnect overtook it.
  core::Status Connect(const std::string& server, const std::string& user,
                       const std::string& pass, const std::string& tier,
                       const std::string& proto);
  // The next Connect first tries to resume `token` (a session signed in elsewhere, on the
  // web say) and logs in with its credentials only when the gateway refuses it. Secret.
  void SetResumeToken(std::string token);
  // Ends the session (or the attempt under way) and publishes "disconnected".
  void Disconnect();
  // Resolvers the user chose; empty means the gateway's. Used from the next session on.
  void SetDNS(std::vector<core::IPAddr> resolvers);
  // Ad-filtering resolvers on or off; a live session switches at once. Publishes.
  void SetBlockAds(bool on);
  // Whether the kill switch lets the local network through; a filter set in force is rebuilt.
  void SetAllowLAN(bool allow);

  // Logs in afresh on a new transport; the adapter, routes and filters stay. Only while
  // "connected"; otherwise nothing happens.
  void Renew();
  // Renew with new credentials, which are kept even when there is nothing to renew.
  void RenewWith(const std::string& user, const std::string& pass, const std::string& tier);
  // Ends a kill-switch hold by reconnecting; false when there is no hold to end.
  bool Retry(const std::string& user, const std::string& pass);
  // Moves the session to `server`; fails with "can't resolve <name>" (the session stays)
  // or "not connected".
  core::Status SwitchServer(const std::string& server);

  // From the network watcher: arms the 1.5-second debounce unless an action is pending.
  void NetworkChanged(const std::string& reason) override;
  bool OwnsInterface(std::uint64_t luid) override;
  // False for an empty name; otherwise an exact, case-sensitive match of the adapter's name.
  bool OwnsInterfaceName(const std::string& name);

 private:
  friend class testing::EngineTestPeer;

  Lifecycle lc_;
  NetworkDebounce debounce_{lc_};
};

}  // namespace hushway::engine
