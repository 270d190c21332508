// No session: the state at the start and after Disconnect.
#include "engine/states.h"

namespace hushway::engine {

Disconnected::Disconnected(Lifecycle& lc, std::vector<Reply<Done>> waiting)
    : StateBase(lc), waiting_(std::move(waiting)) {}

void Disconnected::enter() {
  // What a session left on the system goes first (after the disconnect frame, when a
  // transport is up); a teardown already under way is waited for.
  if (ctx().session) {
    lc_.retireSession(ticket_, true, [this] { settle(); });
  } else {
    lc_.afterRetiring(ticket_, [this] { settle(); });
  }
}

void Disconnected::exit() { Release(ticket_); }

void Disconnected::settle() {
  busy_ = false;
  // Every Disconnect that waited publishes its own "disconnected".
  for (Reply<Done>& r : std::exchange(waiting_, {})) {
    ctx().snap.State = kDisconnected;
    ctx().snap.Error.clear();
    ctx().snap.Reason.clear();
    lc_.publish();
    lc_.answer(r, Done{});
  }
  lc_.settled();
}

void Disconnected::onConnect(ConnectCmd& c) {
  lc_.moveTo(std::make_unique<Connecting>(lc_, std::move(c)), "Connect");
}

void Disconnected::onDisconnect(DisconnectCmd& c) {
  waiting_.push_back(std::move(c.reply));
  if (!busy_) settle();
}

void Disconnected::onRenew(RenewCmd& c) { lc_.answer(c.reply, Done{}); }

void Disconnected::onRetry(RetryCmd& c) { lc_.answer(c.reply, false); }

void Disconnected::onSwitchServer(SwitchServerCmd& c) {
  lc_.answer(c.reply, core::Status(core::Fail("not connected")));
}

void Disconnected::onDrop(const std::string&) {}

void Disconnected::onNetworkChange(const std::string&) {}

}  // namespace hushway::engine
