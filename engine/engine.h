// The tunnel engine: one object per process that owns a VPN session with a gateway (the
// gateway stream, the virtual adapter, the router and the tasks that move packets) and tells
// the rest of the system about it only through Snapshot records, published to one observer
// after every change and once per stats tick while connected.
//
// Its public operations are the control surface (control.h). Each hands its request to the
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
#include "engine/control.h"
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

class Engine final : public Control, public NetworkListener {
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

  // ---- The control surface. ----
  // A copy of the published state.
  engine::Snapshot Snapshot() override;
  // Replaces the one observer; it is not called at once, and the old one is never called
  // again once this returns.
  void SetOnUpdate(Observer observer) override;
  // Sets the account tier and publishes.
  void SetTier(const std::string& tier) override;
  // Stores the reconnect policy; publishes nothing.
  void SetPolicy(bool reconnect, core::Duration budget, bool killSwitch) override;
  // Fails with "cancelled" when a Disconnect overtook the attempt.
  core::Status Connect(const std::string& server, const std::string& user,
                       const std::string& pass, const std::string& tier,
                       const std::string& proto) override;
  void Disconnect() override;
  // Used from the next session or reconnect on.
  void SetDNS(const std::vector<core::IPAddr>& resolvers) override;
  // Ad-filtering resolvers on or off; a live session switches at once. Publishes.
  void SetBlockAds(bool on) override;
  // Whether the kill switch lets the local network through; a filter set in force is rebuilt.
  void SetAllowLAN(bool allow) override;
  // Only while "connected"; otherwise nothing happens.
  void Renew() override;
  void RenewWith(const std::string& user, const std::string& pass,
                 const std::string& tier) override;
  bool Retry(const std::string& user, const std::string& pass) override;
  // Fails with "can't resolve <name>" (the session stays) or "not connected".
  core::Status SwitchServer(const std::string& server) override;
  // Process-wide, as the engine's process has one log and one pair of keys.
  void SetDebug(bool on) override;
  void SetIdentity(const std::string& pub, const std::string& dh) override;

  // ---- Only the engine in this process offers these. ----
  // The next Connect first tries to resume `token` (a session signed in elsewhere, on the
  // web say) and logs in with its credentials only when the gateway refuses it. Secret.
  void SetResumeToken(std::string token);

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
