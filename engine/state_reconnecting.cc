// The reconnect loop, step by step: stop the old transport (after a disconnect frame and a
// moved host route when the user asked for the change), publish "reconnecting", then wait a
// random time below a ceiling that doubles from 1 s to 30 s, re-point the host route, dial
// (resuming the last token when there is one), and on success re-attach the new stream to the
// same adapter, reconfiguring the router when the address or the resolvers changed. The
// budget is read once and tested only before a wait; a network change ends the wait at once.
#include <random>

#include "core/log.h"
#include "engine/cstp.h"
#include "engine/states.h"

namespace hushway::engine {
namespace {

using std::chrono::seconds;

constexpr core::Duration kDefaultBudget = seconds(300);
constexpr core::Duration kFirstCeiling = seconds(1);
constexpr core::Duration kCeilingLimit = seconds(30);

core::Duration UniformJitter(core::Duration ceiling) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<core::Duration::rep> pick(0, ceiling.count());
  return core::Duration(pick(rng));
}

}  // namespace

Reconnecting::Reconnecting(Lifecycle& lc, Start start) : StateBase(lc), start_(std::move(start)) {}

void Reconnecting::enter() {
  if (!ctx().session) return stopped();
  SessionParts& s = *ctx().session;
  std::function<void()> prelude;
  if (start_.goodbye || start_.serverRoute) {
    prelude = [transport = s.transport, router = s.router, goodbye = start_.goodbye,
               route = start_.serverRoute] {
      if (goodbye && transport) (void)transport->sendCtl()(frameDisconnect, {});
      auto* sr = dynamic_cast<serverRouter*>(router.get());
      if (!route || sr == nullptr) return;
      if (auto st = sr->SetServerRoute(*route); !st) {
        core::logf("switch: server route: {}", st.error().text());
      }
    };
  }
  lc_.stopTransport(ticket_, std::move(prelude), [this] { stopped(); });
}

void Reconnecting::exit() {
  Release(ticket_);
  Release(waitTicket_);
  // An attempt under way ends now; it never logs in after the stop.
  if (attemptDialer_) attemptDialer_->Stop();
}

void Reconnecting::stopped() {
  Context& c = ctx();
  c.snap.State = kReconnecting;
  c.snap.Error = start_.reason;
  c.snap.Reason.clear();
  lc_.publish();
  if (start_.reply) lc_.answer(*start_.reply, core::Status{});
  creds_ = c.cr;
  core::Duration budget = c.policy.budget;
  if (budget <= core::Duration::zero()) budget = kDefaultBudget;
  deadline_ = lc_.clock().Now() + budget;
  ceiling_ = kFirstCeiling;
  wait();
}

void Reconnecting::wait() {
  step_ = Step::kWait;
  const core::TimePoint now = lc_.clock().Now();
  if (now >= deadline_) return giveUp("reconnect failed", "");
  if (std::exchange(wake_, false)) return waited(true);
  const auto jitter = lc_.Recovery().jitter;
  const core::Duration w = std::min(jitter ? jitter(ceiling_) : UniformJitter(ceiling_),
                                    deadline_ - now);
  waitTicket_ = NewTicket();
  lc_.after("reconnect", w, waitTicket_, [this] { waited(false); });
}

void Reconnecting::waited(bool woken) {
  Release(waitTicket_);
  if (woken) ceiling_ = kFirstCeiling;
  if (ceiling_ < kCeilingLimit) ceiling_ = std::min(ceiling_ * 2, kCeilingLimit);
  attempt();
}

void Reconnecting::attempt() {
  step_ = Step::kAttempt;
  const auto dial = [this] {
    attemptDialer_ =
        lc_.dialer() != nullptr ? std::make_shared<StoppableDialer>(*lc_.dialer()) : nullptr;
    lc_.run<core::Result<Established>>(
        "reconnect", ticket_,
        [dialer = attemptDialer_, token = ctx().lastToken, creds = creds_] {
          auto s = establishSession(dialer.get(), token, creds);
          if (s) dialer->Keep();
          return s;
        },
        [this](core::Result<Established> r) { dialled(std::move(r)); },
        [](core::Result<Established> r) {
          if (r) (void)r->stream.conn->Close();  // the session ended while this one dialled
        });
  };
  if (!ctx().session) return dial();
  SessionParts& s = *ctx().session;
  lc_.onLane<Done>(
      s.lane, ticket_,
      [router = s.router] {
        if (auto* sr = dynamic_cast<serverRouter*>(router.get())) {
          if (auto st = sr->RefreshServerRoute(); !st) {
            core::dbgf("reconnect: refresh server route: {}", st.error().text());
          }
        }
        return Done{};
      },
      [dial](Done) { dial(); });
}

void Reconnecting::dialled(core::Result<Established> result) {
  if (!result) {
    core::logf("reconnect attempt failed: {}", result.error().text());
    if (result.error().Is(core::ErrorKind::kLoginRejected)) {
      return giveUp(result.error().text(), "login_rejected");
    }
    return wait();
  }
  reattach(std::move(*result));
}

void Reconnecting::reattach(Established session) {
  step_ = Step::kReattach;
  Context& c = ctx();
  if (!c.session) {
    (void)session.stream.conn->Close();
    return giveUp("reconnect failed", "");
  }
  SessionParts& s = *c.session;
  const TunnelConfig& config = session.config;
  const std::string address = config.Address ? config.Address->ToString() : "";
  std::optional<core::IPAddr> serverIP;
  if (auto remote = session.stream.conn->RemoteAddr()) serverIP = remote->ip;
  const DNSChoice dns = chooseDNS(c.policy.dns, config.DNS, session.profile);
  auto held = std::make_shared<Established>(std::move(session));
  const auto finish = [this, held, dns] {
    ctx().lastToken = held->token;
    lc_.recordDNS(dns);
    lc_.moveTo(std::make_unique<Connected>(lc_, std::move(*held), creds_, true, std::nullopt),
               "transport re-attached");
  };
  const bool newAddress = !address.empty() && address != c.snap.AssignedIP;
  if (!newAddress && sameIPs(dns.resolvers, c.fwDNS)) return finish();
  // The filter set in force stays until its replacement is in, in one step.
  if (newAddress) {
    s.lane->Post([dev = s.dev, router = s.router, config, resolvers = dns.resolvers, serverIP] {
      (void)router->Configure(*dev, config, resolvers, serverIP);
    });
  } else {
    s.lane->Post([router = s.router, resolvers = dns.resolvers] {
      if (auto* ds = dynamic_cast<dnsSetter*>(router.get())) (void)ds->SetDNS(resolvers);
    });
  }
  lc_.applyFirewall(ticket_, dns.resolvers, finish,
                    [held] { (void)held->stream.conn->Close(); });
}

void Reconnecting::giveUp(const std::string& message, const std::string& reason) {
  // The kill-switch setting in force now decides, not the one when the loop began.
  if (ctx().policy.killSwitch) {
    lc_.moveTo(std::make_unique<Error>(lc_, message + kBlockedSuffix, reason, Error::Kind::kHold),
               "recovery gave up");
  } else {
    lc_.moveTo(std::make_unique<Error>(lc_, message, reason, Error::Kind::kTornDown),
               "recovery gave up");
  }
}

void Reconnecting::onConnect(ConnectCmd& c) {
  lc_.answer(c.reply, core::Status(core::Fail("already reconnecting")));
}

void Reconnecting::onDisconnect(DisconnectCmd& c) {
  lc_.moveTo(std::make_unique<Disconnected>(lc_, std::vector{std::move(c.reply)}), "Disconnect");
}

void Reconnecting::onRenew(RenewCmd& c) { lc_.answer(c.reply, Done{}); }

void Reconnecting::onRetry(RetryCmd& c) { lc_.answer(c.reply, false); }

void Reconnecting::onSwitchServer(SwitchServerCmd& c) {
  lc_.answer(c.reply, core::Status(core::Fail("not connected")));
}

void Reconnecting::onDrop(const std::string&) {}

void Reconnecting::onNetworkChange(const std::string& reason) {
  core::dbgf("network change ({}): retrying now", reason);
  if (step_ == Step::kWait && waitTicket_) return waited(true);
  wake_ = true;  // the next wait ends at once
}

}  // namespace hushway::engine
