// Packets flow. A drop is handled by the policy in force when it arrives; Renew and
// SwitchServer replace the transport; a network change probes it.
#include "core/log.h"
#include "engine/cstp.h"
#include "engine/states.h"

namespace hushway::engine {

Connected::Connected(Lifecycle& lc, Established session, connCreds creds, bool reattached,
                     std::optional<std::string> change)
    : StateBase(lc),
      session_(std::move(session)),
      creds_(std::move(creds)),
      reattached_(reattached),
      change_(std::move(change)) {}

void Connected::enter() {
  lc_.startTransport(std::move(*session_), creds_);
  session_.reset();
  if (reattached_) {
    ctx().snap.Error.clear();
    ctx().snap.Reason.clear();
    ctx().snap.Endpoint = creds_.server;
    core::logf("reconnected");
  }
  lc_.publish();
  // The network changed while the session was coming up: its stream may already be dead.
  if (change_) onNetworkChange(*change_);
}

void Connected::onConnect(ConnectCmd& c) {
  lc_.answer(c.reply, core::Status(core::Fail("already connected")));
}

void Connected::onDisconnect(DisconnectCmd& c) {
  lc_.moveTo(std::make_unique<Disconnected>(lc_, std::vector{std::move(c.reply)}), "Disconnect");
}

void Connected::onRenew(RenewCmd& c) {
  ctx().lastToken.clear();  // log in afresh instead of resuming
  lc_.moveTo(std::make_unique<Reconnecting>(
                 lc_, Reconnecting::Start{.reason = "renewing session", .goodbye = true}),
             "Renew");
  lc_.answer(c.reply, Done{});
}

void Connected::onRetry(RetryCmd& c) { lc_.answer(c.reply, false); }

void Connected::onSwitchServer(SwitchServerCmd& c) {
  Context& x = ctx();
  x.lastToken.clear();
  x.cr.server = c.server;
  x.cr.host = c.host;
  x.cr.sni = c.sni;
  x.cr.dialAddr = net::JoinHostPort(c.address.ToString(), c.port);
  lc_.moveTo(std::make_unique<Reconnecting>(lc_, Reconnecting::Start{.reason = "switching server",
                                                                     .goodbye = true,
                                                                     .serverRoute = c.address,
                                                                     .reply = c.reply}),
             "SwitchServer");
}

void Connected::onDrop(const std::string& cause) {
  core::logf("drop: {}", cause);
  const Policy& p = ctx().policy;
  if (p.reconnect) {
    lc_.moveTo(std::make_unique<Reconnecting>(lc_, Reconnecting::Start{.reason = cause}), "drop");
  } else if (p.killSwitch) {
    lc_.moveTo(std::make_unique<Error>(lc_, std::string("connection lost") + kBlockedSuffix, "",
                                       Error::Kind::kHold),
               "drop");
  } else {
    lc_.moveTo(std::make_unique<Error>(lc_, cause, "", Error::Kind::kTornDown), "drop");
  }
}

void Connected::onNetworkChange(const std::string& reason) {
  SessionParts& s = *ctx().session;
  const core::Duration within = lc_.Recovery().probe;
  core::dbgf("network change ({}): probing the tunnel", reason);
  // On the session's lane, so it never runs across a stop of the transport.
  s.lane->Post([router = s.router, transport = s.transport, within] {
    if (auto* sr = dynamic_cast<serverRouter*>(router.get())) (void)sr->RefreshServerRoute();
    // Any frame within the probe time puts the downstream task back on its usual deadline;
    // none and its read fails, which is a drop like any other.
    transport->Probe(within);
  });
}

}  // namespace hushway::engine
