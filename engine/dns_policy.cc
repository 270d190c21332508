#include "engine/dns_policy.h"

#include "engine/net/http_response.h"

namespace hushway::engine {

DNSChoice chooseDNS(const DnsSettings& settings, const std::vector<core::IPAddr>& pushed,
                    const Profile& profile) {
  std::vector<core::IPAddr> filtered;
  // Entries that are no address are skipped: a profile typo must not break name resolution.
  for (const std::string& t : profile.DNS.Filtered) {
    if (auto ip = core::IPAddr::Parse(net::TrimSpace(t))) filtered.push_back(*ip);
  }
  return chooseDNS(settings, pushed, std::move(filtered));
}

DNSChoice chooseDNS(const DnsSettings& settings, std::vector<core::IPAddr> pushed,
                    std::vector<core::IPAddr> filtered) {
  DNSChoice c{{}, std::move(pushed), std::move(filtered), ""};
  if (settings.blockAds) {
    if (!c.filtered.empty()) {
      c.adBlock = "on";
      c.resolvers = c.filtered;
      return c;
    }
    c.adBlock = "unavailable";
  }
  c.resolvers = !settings.override.empty() ? settings.override : c.pushed;
  return c;
}

bool sameIPs(const std::vector<core::IPAddr>& a, const std::vector<core::IPAddr>& b) {
  // IPAddr always holds the 16-byte form, so an IPv4 address compares equal in either form.
  return a == b;
}

}  // namespace hushway::engine
