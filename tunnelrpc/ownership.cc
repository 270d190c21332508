#include "tunnelrpc/ownership.h"

#include "engine/auth.h"

namespace hushway::tunnelrpc {

bool SessionActive(const engine::Snapshot& s) {
  return s.State == engine::kConnecting || s.State == engine::kConnected ||
         s.State == engine::kReconnecting || s.Blocking;
}

engine::Snapshot StrangersView(const engine::Snapshot& s) {
  engine::Snapshot v;
  v.State = s.State;
  v.Blocking = s.Blocking;
  if (SessionActive(s)) {
    v.Reason = std::string(kOtherUserReason);
    v.Error = std::string(kInUseByAnotherUser);
  }
  return v;
}

Ownership::Ownership(engine::Control& eng) : eng_(eng) {}

bool Ownership::owns(const Peer& peer) {
  std::lock_guard lock(ownerMu_);
  return !owner_ || *owner_ == peer.user;
}

bool Ownership::SeesAll(const Peer& peer) { return peer.admin || owns(peer); }

core::Status Ownership::Claim(const Peer& peer) {
  std::lock_guard lock(mu_);
  const engine::Snapshot now = eng_.Snapshot();
  if (connecting_ || SessionActive(now)) {
    if (!owns(peer)) return core::Fail(std::string(kInUseByAnotherUser));
    return core::Fail("already " + (connecting_ ? std::string(engine::kConnecting) : now.State));
  }
  // Another user's request still in the engine could act on this session once it is under
  // way; the claim waits for none, it is refused.
  for (const auto& [user, count] : inEngine_) {
    if (user != peer.user && count > 0) return core::Fail(std::string(kInUseByAnotherUser));
  }
  {
    std::lock_guard owner(ownerMu_);
    owner_ = peer.user;
  }
  connecting_ = true;
  applyLocked(settings_[peer.user]);
  return {};
}

void Ownership::ConnectEnded() {
  std::lock_guard lock(mu_);
  connecting_ = false;
}

void Ownership::applyLocked(userSettings& u) {
  if (u.identity.Pub.empty() || u.identity.DH.empty()) {
    u.identity = {engine::genP256SPKI(), engine::genP256SPKI()};
  }
  eng_.SetIdentity(u.identity.Pub, u.identity.DH);
  eng_.SetDebug(u.debug);
  eng_.SetPolicy(u.policy.Reconnect, BudgetFromSeconds(u.policy.BudgetSec), u.policy.KillSwitch);
  eng_.SetDNS(u.dns);
  eng_.SetAllowLAN(u.allowLAN);
  eng_.SetBlockAds(u.blockAds);
  eng_.SetTier(u.tier);
}

core::Status Ownership::Drive(const Peer& peer, const std::function<void()>& call) {
  {
    std::lock_guard lock(mu_);
    if (!SeesAll(peer)) return core::Fail(std::string(kInUseByAnotherUser));
    ++inEngine_[peer.user];
  }
  call();
  std::lock_guard lock(mu_);
  if (--inEngine_[peer.user] == 0) inEngine_.erase(peer.user);
  return {};
}

core::Status Ownership::End(const Peer& peer) {
  {
    std::lock_guard lock(mu_);
    if (!SeesAll(peer)) {
      if (connecting_ || SessionActive(eng_.Snapshot())) {
        return core::Fail(std::string(kInUseByAnotherUser));
      }
      return {};
    }
  }
  return Drive(peer, [this] { eng_.Disconnect(); });
}

template <typename Change, typename Apply>
void Ownership::set(const Peer& peer, Change change, Apply apply) {
  std::lock_guard lock(mu_);
  change(settings_[peer.user]);
  if (owns(peer)) apply();
}

void Ownership::SetPolicy(const Peer& peer, const policyArgs& p) {
  set(
      peer, [&](userSettings& u) { u.policy = p; },
      [&] { eng_.SetPolicy(p.Reconnect, BudgetFromSeconds(p.BudgetSec), p.KillSwitch); });
}

void Ownership::SetDNS(const Peer& peer, const std::vector<core::IPAddr>& resolvers) {
  set(
      peer, [&](userSettings& u) { u.dns = resolvers; }, [&] { eng_.SetDNS(resolvers); });
}

void Ownership::SetAllowLAN(const Peer& peer, bool on) {
  set(
      peer, [&](userSettings& u) { u.allowLAN = on; }, [&] { eng_.SetAllowLAN(on); });
}

void Ownership::SetBlockAds(const Peer& peer, bool on) {
  set(
      peer, [&](userSettings& u) { u.blockAds = on; }, [&] { eng_.SetBlockAds(on); });
}

void Ownership::SetTier(const Peer& peer, const std::string& tier) {
  set(
      peer, [&](userSettings& u) { u.tier = tier; }, [&] { eng_.SetTier(tier); });
}

void Ownership::SetDebug(const Peer& peer, bool on) {
  set(
      peer, [&](userSettings& u) { u.debug = on; }, [&] { eng_.SetDebug(on); });
}

void Ownership::SetIdentity(const Peer& peer, const identityArgs& keys) {
  std::lock_guard lock(mu_);
  settings_[peer.user].identity = keys;
}

engine::Snapshot Ownership::View(const Peer& peer, const engine::Snapshot& s) {
  return SeesAll(peer) ? s : StrangersView(s);
}

}  // namespace hushway::tunnelrpc
