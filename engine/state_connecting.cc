// Connect's attempt, step by step in running order: remove a kill-switch hold left by the last
// session, dial and log in, make the adapter, configure the routes and resolvers, install the
// filter set, and hand the session to the connected state. Each step runs on the attempt's own
// lane and reports back; a Disconnect meanwhile voids the attempt's ticket, and the attempt
// then removes what it built on that lane, after the step under way, and answers "cancelled".
#include "core/log.h"
#include "engine/cstp.h"
#include "engine/dialer.h"
#include "engine/states.h"

namespace hushway::engine {
namespace {

core::Error Cancelled() { return core::Error("cancelled", core::ErrorKind::kCancelled); }

// Sends a disconnect frame on a stream that never carried traffic and closes it.
void AbandonStream(net::Conn& stream) {
  stream.SetWriteDeadline(net::After(std::chrono::seconds(2)));
  (void)writeFrame(stream, frameDisconnect, {});
  (void)stream.Close();
}

}  // namespace

Connecting::Connecting(Lifecycle& lc, ConnectCmd cmd) : StateBase(lc), cmd_(std::move(cmd)) {}

void Connecting::enter() {
  Context& c = ctx();
  auto [host, sni] = hostAndSNI(cmd_.server);
  c.cr = connCreds{cmd_.server, cmd_.user, cmd_.pass, cmd_.tier, cmd_.proto, host, sni, ""};
  c.lastToken.clear();
  token_ = std::exchange(c.resumeToken, "");
  c.snap = engine::Snapshot{};
  c.snap.State = kConnecting;
  c.snap.Endpoint = cmd_.server;
  c.snap.Tier = cmd_.tier;
  attempt_->lane = lc_.newLane("connect");
  if (lc_.dialer() != nullptr) attempt_->dialer = std::make_shared<StoppableDialer>(*lc_.dialer());
  // A session that ended with the kill switch holding left its adapter and filters.
  if (c.session) {
    lc_.retireSession(ticket_, false, [this] {
      lc_.publish();
      dial();
    });
    return;
  }
  lc_.publish();
  dial();
}

void Connecting::exit() {
  Release(ticket_);
  if (handedOver_) return;
  // A dial or login under way ends now, not when the gateway answers or its limit passes.
  if (attempt_->dialer) attempt_->dialer->Stop();
  // After the step under way, on the same lane: remove what the attempt built.
  attempt_->lane->Post([a = attempt_, reply = cmd_.reply, lc = &lc_]() mutable {
    if (a->session) AbandonStream(*a->session->stream.conn);
    if (a->router) {
      if (auto st = a->router->Teardown(); !st) core::logf("teardown: {}", st.error().text());
    }
    if (a->dev) {
      (void)a->dev->Close();
      lc->disownAdapter(a->dev);
    }
    lc->postOutcome(nullptr, [lc, reply]() mutable {
      lc->answer(reply, core::Status(core::Fail(Cancelled())));
    });
  });
  attempt_->lane->Close();
}

void Connecting::dial() {
  lc_.onLane<core::Status>(
      attempt_->lane, ticket_,
      [a = attempt_, token = token_, creds = ctx().cr]() -> core::Status {
        auto s = establishSession(a->dialer.get(), token, creds);
        if (!s) return std::unexpected(s.error());
        a->dialer->Keep();
        // Kept in the attempt: its cleanup needs the stream if the state has let go meanwhile.
        a->session = std::move(*s);
        return {};
      },
      [this](core::Status st) { dialled(st); });
}

void Connecting::dialled(core::Status st) {
  if (!st) {
    const bool rejected = st.error().Is(core::ErrorKind::kLoginRejected);
    return fail(st.error(), rejected ? "login_rejected" : "");
  }
  lc_.onLane<core::Status>(
      attempt_->lane, ticket_,
      [a = attempt_, make = lc_.platform().newDevice, lc = &lc_]() -> core::Status {
        if (!make) return core::Fail("no adapter on this platform");
        auto made = make("Hushway", a->session->config.MTU);
        if (!made) return std::unexpected(made.error());
        a->dev = std::move(*made);
        lc->ownAdapter(a->dev);  // its own changes are no news to the watcher
        return {};
      },
      [this](core::Status made) { adapterMade(made); });
}

void Connecting::adapterMade(core::Status made) {
  Established& s = *attempt_->session;
  if (!made) {
    (void)s.stream.conn->Close();
    attempt_->session.reset();
    return fail(core::Error::Wrap("adapter error: ", made.error()), "");
  }
  attempt_->router = lc_.platform().newRouter();
  std::optional<core::IPAddr> serverIP;
  if (auto remote = s.stream.conn->RemoteAddr()) serverIP = remote->ip;
  dns_ = chooseDNS(ctx().policy.dns, s.config.DNS, s.profile);
  lc_.onLane<core::Status>(
      attempt_->lane, ticket_,
      [a = attempt_, resolvers = dns_.resolvers, serverIP] {
        auto st = a->router->Configure(*a->dev, a->session->config, resolvers, serverIP);
        // A router that failed changed nothing: nothing of it to tear down.
        if (!st) a->router.reset();
        return st;
      },
      [this](core::Status st) { configured(st); });
}

void Connecting::configured(core::Status st) {
  if (!st) {
    lc_.disownAdapter(attempt_->dev);
    attempt_->lane->Post([dev = attempt_->dev] { (void)dev->Close(); });
    attempt_->dev.reset();
    (void)attempt_->session->stream.conn->Close();
    attempt_->session.reset();
    return fail(core::Error::Wrap("routing error: ", st.error()), "");
  }
  const FilterPolicy policy{dns_.resolvers, ctx().policy.allowLAN};
  lc_.onLane<std::string>(
      attempt_->lane, ticket_,
      [a = attempt_, policy] { return EnableFilters(*a->router, policy); },
      [this](std::string status) {
        lc_.recordFirewall(status, dns_.resolvers);
        install();
      });
}

void Connecting::install() {
  handedOver_ = true;
  Context& c = ctx();
  auto parts = std::make_unique<SessionParts>();
  parts->lane = attempt_->lane;  // the attempt's lane goes on as the session's
  parts->dev = attempt_->dev;
  parts->router = attempt_->router;
  c.session = std::move(parts);
  Established s = std::move(*attempt_->session);
  // Reconnects dial the address that answered instead of the name, and resume with the token
  // this session came up with, from a login or a resumption alike.
  if (auto remote = s.stream.conn->RemoteAddr()) c.cr.dialAddr = remote->ToString();
  c.lastToken = s.token;
  lc_.recordDNS(dns_);
  Reply<core::Status> reply = cmd_.reply;
  lc_.moveTo(std::make_unique<Connected>(lc_, std::move(s), c.cr, false, change_),
             "session established");
  lc_.answer(reply, core::Status{});
}

void Connecting::fail(const core::Error& e, const std::string& reason) {
  handedOver_ = true;
  Reply<core::Status> reply = cmd_.reply;
  attempt_->lane->Close();
  lc_.moveTo(std::make_unique<Error>(lc_, e.text(), reason, Error::Kind::kAttemptFailed),
             "attempt failed");
  lc_.answer(reply, core::Status(std::unexpected(e)));
}

void Connecting::onConnect(ConnectCmd& c) {
  lc_.answer(c.reply, core::Status(core::Fail("already connecting")));
}

void Connecting::onDisconnect(DisconnectCmd& c) {
  lc_.moveTo(std::make_unique<Disconnected>(lc_, std::vector{std::move(c.reply)}), "Disconnect");
}

void Connecting::onRenew(RenewCmd& c) { lc_.answer(c.reply, Done{}); }

void Connecting::onRetry(RetryCmd& c) { lc_.answer(c.reply, false); }

void Connecting::onSwitchServer(SwitchServerCmd& c) {
  lc_.answer(c.reply, core::Status(core::Fail("not connected")));
}

void Connecting::onDrop(const std::string&) {}

void Connecting::onNetworkChange(const std::string& reason) {
  core::dbgf("network change ({}): probing once the session is up", reason);
  change_ = reason;
}

}  // namespace hushway::engine
