// The last attempt failed or the session was lost for good; Error says why. Held by the kill
// switch, the adapter, routes and filters stay and hold all traffic until Retry, Connect or
// Disconnect; otherwise the session is torn down before "error" is published.
#include "engine/states.h"

namespace hushway::engine {

Error::Error(Lifecycle& lc, std::string message, std::string reason, Kind kind)
    : StateBase(lc), message_(std::move(message)), reason_(std::move(reason)), kind_(kind) {}

void Error::enter() {
  Context& c = ctx();
  if (kind_ == Kind::kHold && c.session && c.session->transport) {
    lc_.stopTransport(ticket_, nullptr, [this] { settle(); });
  } else if (kind_ == Kind::kTornDown && c.session) {
    lc_.retireSession(ticket_, false, [this] { settle(); });
  } else {
    settle();
  }
}

void Error::exit() { Release(ticket_); }

void Error::settle() {
  busy_ = false;
  Snapshot& snap = ctx().snap;
  snap.State = kError;
  snap.Error = message_;
  snap.Reason = reason_;
  if (kind_ == Kind::kHold) snap.Blocking = true;
  lc_.publish();
  lc_.settled();
}

void Error::onConnect(ConnectCmd& c) {
  lc_.moveTo(std::make_unique<Connecting>(lc_, std::move(c)), "Connect");
}

void Error::onDisconnect(DisconnectCmd& c) {
  lc_.moveTo(std::make_unique<Disconnected>(lc_, std::vector{std::move(c.reply)}), "Disconnect");
}

void Error::onRenew(RenewCmd& c) { lc_.answer(c.reply, Done{}); }

void Error::onRetry(RetryCmd& c) {
  Context& x = ctx();
  if (!x.snap.Blocking || !x.session) return lc_.answer(c.reply, false);
  if (!c.user.empty()) {
    x.cr.user = c.user;
    x.cr.pass = c.pass;
  }
  x.lastToken.clear();
  x.snap.Blocking = false;
  lc_.moveTo(std::make_unique<Reconnecting>(lc_, Reconnecting::Start{.reason = "retrying"}),
             "Retry");
  lc_.answer(c.reply, true);
}

void Error::onSwitchServer(SwitchServerCmd& c) {
  lc_.answer(c.reply, core::Status(core::Fail("not connected")));
}

void Error::onDrop(const std::string&) {}

void Error::onNetworkChange(const std::string&) {}

}  // namespace hushway::engine
