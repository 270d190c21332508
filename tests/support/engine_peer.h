// A look inside the engine for its tests: what the lifecycle holds, the timings and parts tests
// replace, and the reports only tests make up (a drop without a transport, a network change
// without the debounce). Every call runs on the lifecycle's own task, in the order of its queue,
// so what a call reads is what the states have done with everything posted before it.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/states.h"

namespace hushway::testing {

class EngineTestPeer {
 public:
  explicit EngineTestPeer(engine::Engine& e) : lc_(e.lc_) {}

  void SetRecovery(engine::RecoveryOptions o) {
    OnLifecycle([&](engine::Lifecycle& lc) { lc.setRecovery(std::move(o)); });
  }
  void SetQuic(engine::QuicOptions o) {
    OnLifecycle([&](engine::Lifecycle& lc) { lc.setQuic(std::move(o)); });
  }
  // A report that the current transport failed, handled in order by the state in force then.
  void Drop(const std::string& cause) {
    OnLifecycle([&](engine::Lifecycle& lc) { lc.state_->onDrop(cause); });
  }
  // A network change as the debounce hands it over.
  void NetworkChange(const std::string& reason) { lc_.Post(engine::NetworkChangeCmd{reason}); }
  // Waits until everything posted before has been handled.
  void Settle() {
    OnLifecycle([](engine::Lifecycle&) {});
  }

  engine::connCreds Creds() {
    engine::connCreds c;
    OnLifecycle([&](engine::Lifecycle& lc) { c = lc.ctx().cr; });
    return c;
  }
  std::string LastToken() {
    std::string t;
    OnLifecycle([&](engine::Lifecycle& lc) { t = lc.ctx().lastToken; });
    return t;
  }
  std::vector<core::IPAddr> FirewallDNS() {
    std::vector<core::IPAddr> r;
    OnLifecycle([&](engine::Lifecycle& lc) { r = lc.ctx().fwDNS; });
    return r;
  }
  engine::State State() {
    engine::State s{};
    OnLifecycle([&](engine::Lifecycle& lc) { s = lc.state(); });
    return s;
  }
  // True while a session is on the system (adapter, router, lane).
  bool HasSession() {
    bool has = false;
    OnLifecycle([&](engine::Lifecycle& lc) { has = lc.ctx().session != nullptr; });
    return has;
  }
  // True while a transport carries the session.
  bool HasTransport() {
    bool has = false;
    OnLifecycle([&](engine::Lifecycle& lc) {
      has = lc.ctx().session != nullptr && lc.ctx().session->transport != nullptr;
    });
    return has;
  }

  // The reconnect loop with no session behind it, to see its schedule alone: the engine is
  // put into "reconnecting" directly, not by a move (there is no session to move from).
  void StartReconnecting(const std::string& reason) {
    OnLifecycle([&](engine::Lifecycle& lc) {
      lc.state_->exit();
      lc.state_ = std::make_unique<engine::Reconnecting>(lc, engine::Reconnecting::Start{reason});
      lc.state_->enter();
    });
  }

 private:
  void OnLifecycle(std::function<void(engine::Lifecycle&)> f) {
    lc_.Call<engine::Done>(engine::CallCmd{std::move(f), {}});
  }

  engine::Lifecycle& lc_;
};

}  // namespace hushway::testing
