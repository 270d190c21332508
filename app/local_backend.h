// The engine inside the application's own process, as a backend: a thin adapter over one
// Engine, used when no service carries the tunnel. It also exposes what the network watcher
// needs from the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/backend_select.h"
#include "app/connect.h"
#include "engine/engine.h"
#include "tunnelrpc/backend.h"

namespace hushway::app {

class localBackend final : public tunnelrpc::backend {
 public:
  explicit localBackend(std::shared_ptr<engine::Engine> eng) : eng_(std::move(eng)) {}

  core::Status Connect(const std::string& server, const std::string& user,
                       const std::string& pass, const std::string& tier,
                       const std::string& proto) override {
    return eng_->Connect(server, user, pass, tier, proto);
  }
  void Disconnect() override { eng_->Disconnect(); }
  void Renew() override { eng_->Renew(); }
  void RenewWith(const std::string& user, const std::string& pass,
                 const std::string& tier) override {
    eng_->RenewWith(user, pass, tier);
  }
  bool Retry(const std::string& user, const std::string& pass) override {
    return eng_->Retry(user, pass);
  }
  void SetAllowLAN(bool on) override { eng_->SetAllowLAN(on); }
  void SetBlockAds(bool on) override { eng_->SetBlockAds(on); }
  void SetDNS(const std::vector<core::IPAddr>& resolvers) override { eng_->SetDNS(resolvers); }
  // Process-wide: the engine's debug lines.
  void SetDebug(bool on) override { engine::SetDebug(on); }
  void SetIdentity(const std::string& pub, const std::string& dh) override {
    engine::SetSTRAPKeys(pub, dh);
  }
  void SetOnUpdate(std::function<void(const engine::Snapshot&)> fn) override {
    eng_->SetOnUpdate(std::move(fn));
  }
  void SetPolicy(bool reconnect, core::Duration budget, bool killSwitch) override {
    eng_->SetPolicy(reconnect, budget, killSwitch);
  }
  void SetTier(const std::string& tier) override { eng_->SetTier(tier); }
  engine::Snapshot Snapshot() override { return eng_->Snapshot(); }
  core::Status SwitchServer(const std::string& host) override {
    return eng_->SwitchServer(host);
  }

  // The next Connect tries this session token first (`hushway connect --session-token-file`).
  void SetResumeToken(std::string token) { eng_->SetResumeToken(std::move(token)); }
  void NetworkChanged(const std::string& reason) { eng_->NetworkChanged(reason); }
  bool OwnsInterface(std::uint64_t luid) { return eng_->OwnsInterface(luid); }
  bool OwnsInterfaceName(const std::string& name) { return eng_->OwnsInterfaceName(name); }
  // Hands the engine to the system's network watcher.
  void WatchNetwork(const std::function<void(std::shared_ptr<engine::NetworkListener>)>& watch) {
    if (watch) watch(eng_);
  }

 private:
  const std::shared_ptr<engine::Engine> eng_;
};

// An engine with the build's gateway key, the gateway dialer, allow-LAN on and the system's
// adapter and router from `platform`, watching the network.
std::unique_ptr<localBackend> newLocalBackend(const SessionPlatform& platform);

// The in-process engine: "local" when this process may change the network, else
// "local-unelevated" (connecting will then fail, and the page says why).
BackendChoice localBackendChoice(const SessionPlatform& platform);

}  // namespace hushway::app
