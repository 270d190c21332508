// The tunnel belongs to the user who started it. Ownership keeps, for the control server, who
// that is, each user's settings, and the order in which different users' requests reach the
// one engine:
//
// - a Connect claims the session for its user, refused while another user's session is up or
//   coming up (or another user's request is still in the engine), and puts that user's
//   settings into the engine right before the engine's Connect starts;
// - settings are kept per user; they reach the engine at once only from the owner (or while
//   nobody has claimed it yet), and otherwise wait for that user's own next Connect, so a
//   stranger's failed connect or setter never changes the owner's session;
// - the requests that change or end a session (Disconnect, Renew, RenewWith, Retry,
//   SwitchServer) come from the owner or an administrator only;
// - snapshots go whole to the owner and administrators; anyone else sees the state alone.
//
// Thread-safe. Claims and settings call into the engine under mu_; the engine's update
// callback may run on those calls' threads, so it must not take mu_ (it reads the owner under
// ownerMu_ only, taken after mu_ where both are held).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ip.h"
#include "engine/control.h"
#include "engine/snapshot.h"
#include "tunnelrpc/peer.h"
#include "tunnelrpc/protocol.h"

namespace hushway::tunnelrpc {

// What one user has asked for; the defaults are those of a fresh engine.
struct userSettings {
  policyArgs policy;
  std::vector<core::IPAddr> dns;
  bool blockAds = false;
  bool allowLAN = true;
  std::string tier;
  bool debug = false;
  identityArgs identity;  // empty until the user sends one; a fresh pair is made then
};

// True while a session is up or coming up, or holds traffic blocked.
bool SessionActive(const engine::Snapshot& s);

// What anyone but the owner and administrators sees of `s`: the state, whether traffic is
// held blocked, and while a session is active, that it is another user's.
engine::Snapshot StrangersView(const engine::Snapshot& s);

class Ownership {
 public:
  // Borrows the engine.
  explicit Ownership(engine::Control& eng);

  // Claims the session for `peer` and applies the peer's settings; the caller then runs the
  // engine's Connect and calls ConnectEnded when it returns. Fails with "already <state>"
  // when the peer's own session is active, and with kInUseByAnotherUser when another's is.
  core::Status Claim(const Peer& peer);
  void ConnectEnded();

  // Runs `call` (an engine operation that changes the session) when `peer` owns the session,
  // nobody does, or `peer` is an administrator; kInUseByAnotherUser otherwise.
  core::Status Drive(const Peer& peer, const std::function<void()>& call);
  // Disconnect: as Drive, except that someone else's request while no session is active has
  // nothing to end and succeeds without reaching the engine.
  core::Status End(const Peer& peer);

  // Each stores the value for `peer` and passes it on to the engine when `peer` owns it.
  void SetPolicy(const Peer& peer, const policyArgs& p);
  void SetDNS(const Peer& peer, const std::vector<core::IPAddr>& resolvers);
  void SetAllowLAN(const Peer& peer, bool on);
  void SetBlockAds(const Peer& peer, bool on);
  void SetTier(const Peer& peer, const std::string& tier);
  void SetDebug(const Peer& peer, bool on);
  // Kept for the peer's next session; the engine gets it with the claim.
  void SetIdentity(const Peer& peer, const identityArgs& keys);

  // Whether `peer` sees whole snapshots and may change or end the session: the owner, anyone
  // while nobody has claimed it yet, and administrators.
  bool SeesAll(const Peer& peer);
  engine::Snapshot View(const Peer& peer, const engine::Snapshot& s);

 private:
  // The session is the peer's or nobody's: the peer's settings reach the engine.
  bool owns(const Peer& peer);
  void applyLocked(userSettings& u);  // mu_ held
  template <typename Change, typename Apply>
  void set(const Peer& peer, Change change, Apply apply);

  engine::Control& eng_;

  std::mutex mu_;
  std::map<std::string, userSettings> settings_;  // guarded by mu_
  std::map<std::string, int> inEngine_;           // guarded by mu_: requests under way per user
  bool connecting_ = false;                       // guarded by mu_: the Connect task runs

  std::mutex ownerMu_;
  std::optional<std::string> owner_;  // guarded by ownerMu_; written with mu_ held too
};

}  // namespace hushway::tunnelrpc
