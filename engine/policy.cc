// Resolver, ad-blocking and kill-switch policy: which resolvers a session installs, the filter
// set that goes with them, and how each setting reaches a running session.
#include <string_view>

#include "core/log.h"
#include "engine/engine.h"
#include "engine/net/http_response.h"

namespace hushway::engine {
namespace {

// Entries that are no address are skipped: a profile typo must not break name resolution.
std::vector<core::IPAddr> ParseFiltered(const std::vector<std::string>& texts) {
  std::vector<core::IPAddr> out;
  for (const std::string& t : texts) {
    if (auto ip = core::IPAddr::Parse(net::TrimSpace(t))) out.push_back(*ip);
  }
  return out;
}

}  // namespace

bool sameIPs(const std::vector<core::IPAddr>& a, const std::vector<core::IPAddr>& b) {
  // IPAddr always holds the 16-byte form, so an IPv4 address compares equal in either form.
  return a == b;
}

Engine::DNSChoice Engine::chooseDNS(const std::vector<core::IPAddr>& pushed,
                                    const Profile& profile) {
  DNSChoice c{{}, pushed, ParseFiltered(profile.DNS.Filtered), ""};
  std::lock_guard lock(mu_);
  if (blockAds_) {
    if (!c.filtered.empty()) {
      c.adBlock = "on";
      c.resolvers = c.filtered;
      return c;
    }
    c.adBlock = "unavailable";
  }
  c.resolvers = !dnsOverride_.empty() ? dnsOverride_ : c.pushed;
  return c;
}

void Engine::recordDNSLocked(const DNSChoice& c) {
  pushedDNS_ = c.pushed;
  filteredDNS_ = c.filtered;
  snap_.AdBlock = c.adBlock;
}

std::vector<core::IPAddr> Engine::dnsFor(const std::vector<core::IPAddr>& pushed,
                                         const Profile& profile) {
  DNSChoice c = chooseDNS(pushed, profile);
  std::lock_guard lock(mu_);
  recordDNSLocked(c);
  return c.resolvers;
}

void Engine::applyFirewall(const std::shared_ptr<Router>& router,
                           const std::vector<core::IPAddr>& resolvers, const RouterOwned& owned) {
  // One rebuild at a time: the call that runs last decides the filter set and the status. A
  // router teardown takes the same lock, so no rebuild runs across it.
  std::lock_guard pair(fwMu_);
  bool allowLAN = true;
  {
    std::lock_guard lock(mu_);
    if (!owned()) return;
    allowLAN = allowLAN_;
  }
  std::string status = "basic";
  if (auto* fw = dynamic_cast<firewaller*>(router.get())) {
    if (auto st = fw->EnableFirewall({resolvers, allowLAN}); st) {
      status = "full";
    } else {
      core::logf("firewall: {} — using route-based protection only", st.error().text());
    }
  }
  std::lock_guard lock(mu_);
  if (!owned()) return;
  snap_.Firewall = status;
  fwDNS_ = resolvers;
}

std::vector<core::IPAddr> Engine::firewallDNS() {
  std::lock_guard lock(mu_);
  return fwDNS_;
}

void Engine::SetDNS(std::vector<core::IPAddr> resolvers) {
  std::lock_guard lock(mu_);
  dnsOverride_ = std::move(resolvers);
}

void Engine::SetBlockAds(bool on) {
  std::shared_ptr<Router> router;
  std::vector<core::IPAddr> choice;
  bool change = false;
  {
    std::lock_guard lock(mu_);
    blockAds_ = on;
    const bool live = router_ != nullptr && snap_.State == kConnected;
    if (on) {
      snap_.AdBlock = filteredDNS_.empty() ? "unavailable" : "on";
    } else {
      snap_.AdBlock.clear();
    }
    if (on && !filteredDNS_.empty()) {
      choice = filteredDNS_;
    } else if (!dnsOverride_.empty()) {
      choice = dnsOverride_;
    } else {
      choice = pushedDNS_;
    }
    change = live && !sameIPs(choice, fwDNS_);
    if (change) router = router_;
  }
  if (change) {
    if (auto* setter = dynamic_cast<dnsSetter*>(router.get())) {
      if (auto st = setter->SetDNS(choice); !st) core::logf("dns: {}", st.error().text());
    }
    applyFirewall(router, choice, [this, router] { return router_ == router; });
  }
  emit();
}

void Engine::SetAllowLAN(bool allow) {
  std::shared_ptr<Router> router;
  std::vector<core::IPAddr> resolvers;
  bool rebuild = false;
  {
    std::lock_guard lock(mu_);
    const bool old = allowLAN_;
    allowLAN_ = allow;
    rebuild = old != allow && snap_.Firewall == "full" && router_ != nullptr;
    router = router_;
    resolvers = fwDNS_;
  }
  if (!rebuild) return;
  applyFirewall(router, resolvers, [this, router] { return router_ == router; });
  emit();
}

}  // namespace hushway::engine
