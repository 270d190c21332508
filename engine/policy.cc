// The settings: how each one reaches the engine and, for the resolver and kill-switch settings,
// a session that is up. A filter set in force is rebuilt on the session's lane, so it never
// runs across the session's teardown, and the rebuild that was asked for last decides.
#include "core/log.h"
#include "engine/lifecycle.h"
#include "engine/states.h"

namespace hushway::engine {

void Lifecycle::handleSetting(Command& c) {
  std::visit(
      [this](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SetTierCmd>) {
          ctx_.snap.Tier = x.tier;
          publish();
          answer(x.reply, Done{});
        } else if constexpr (std::is_same_v<T, SetPolicyCmd>) {
          // A drop uses what is in force when it happens; a loop reads its budget as it starts.
          ctx_.policy.reconnect = x.reconnect;
          ctx_.policy.budget = x.budget;
          ctx_.policy.killSwitch = x.killSwitch;
          answer(x.reply, Done{});
        } else if constexpr (std::is_same_v<T, SetDNSCmd>) {
          // Used from the next session or reconnect on; a running session keeps its resolvers.
          ctx_.policy.dns.override = std::move(x.resolvers);
          answer(x.reply, Done{});
        } else if constexpr (std::is_same_v<T, SetResumeTokenCmd>) {
          ctx_.resumeToken = std::move(x.token);
          answer(x.reply, Done{});
        } else if constexpr (std::is_same_v<T, SetBlockAdsCmd>) {
          setBlockAds(x);
        } else if constexpr (std::is_same_v<T, SetAllowLANCmd>) {
          setAllowLAN(x);
        }
      },
      c);
}

void Lifecycle::setBlockAds(SetBlockAdsCmd& c) {
  ctx_.policy.dns.blockAds = c.on;
  const DNSChoice choice = chooseDNS(ctx_.policy.dns, ctx_.pushedDNS, ctx_.filteredDNS);
  ctx_.snap.AdBlock = choice.adBlock;
  const bool live = ctx_.session && state() == State::kConnected;
  if (!live || sameIPs(choice.resolvers, ctx_.fwDNS)) {
    // Only stored: the next reattach applies it.
    publish();
    return answer(c.reply, Done{});
  }
  SessionParts& s = *ctx_.session;
  // Answered on the lane's outcome, or when the session went meanwhile.
  auto reply = std::make_shared<Reply<Done>>(std::move(c.reply));
  const auto done = [this, reply] {
    publish();
    answer(*reply, Done{});
  };
  s.lane->Post([this, router = s.router, resolvers = choice.resolvers] {
    if (auto* setter = dynamic_cast<dnsSetter*>(router.get())) {
      if (auto st = setter->SetDNS(resolvers); !st) core::logf("dns: {}", st.error().text());
    }
  });
  // A session torn down before the rebuild reported back answers all the same.
  applyFirewall(s.ticket, choice.resolvers, done, [this, reply] { answer(*reply, Done{}); });
}

void Lifecycle::setAllowLAN(SetAllowLANCmd& c) {
  const bool changed = ctx_.policy.allowLAN != c.allow;
  ctx_.policy.allowLAN = c.allow;
  if (!changed || ctx_.snap.Firewall != "full" || !ctx_.session) {
    // Used by the next filter set.
    return answer(c.reply, Done{});
  }
  auto reply = std::make_shared<Reply<Done>>(std::move(c.reply));
  const auto done = [this, reply] {
    publish();
    answer(*reply, Done{});
  };
  applyFirewall(ctx_.session->ticket, ctx_.fwDNS, done, [this, reply] { answer(*reply, Done{}); });
}

}  // namespace hushway::engine
