// Which resolvers a session installs: the profile's ad-filtering ones when ad-blocking is on
// and the profile offers some, else the ones the user chose, else the ones the gateway pushed.
// Pure functions of the settings and what the gateway sent; the same list goes to the adapter
// and to the kill switch's DNS exception.
#pragma once

#include <string>
#include <vector>

#include "core/ip.h"
#include "engine/tunnel_config.h"

namespace hushway::engine {

// The user's resolver settings; they survive sessions.
struct DnsSettings {
  bool blockAds = false;
  std::vector<core::IPAddr> override;  // empty: the gateway's
};

// One session's resolvers with what they were chosen from.
struct DNSChoice {
  std::vector<core::IPAddr> resolvers;
  std::vector<core::IPAddr> pushed;    // what the gateway pushed
  std::vector<core::IPAddr> filtered;  // the profile's valid ad-filtering addresses
  std::string adBlock;                 // "on", "unavailable" or empty
};

// Parses the profile's ad-filtering addresses (texts that are no address are skipped) and
// chooses.
DNSChoice chooseDNS(const DnsSettings& settings, const std::vector<core::IPAddr>& pushed,
                    const Profile& profile);
// The choice from lists already parsed, for a setting that changes while a session runs.
DNSChoice chooseDNS(const DnsSettings& settings, std::vector<core::IPAddr> pushed,
                    std::vector<core::IPAddr> filtered);

// True when both lists hold the same addresses in the same order.
bool sameIPs(const std::vector<core::IPAddr>& a, const std::vector<core::IPAddr>& b);

}  // namespace hushway::engine
