// What the gateway pushes with the tunnel (TunnelConfig) and its JSON transport profile.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ip.h"

namespace hushway::engine {

struct TunnelConfig {
  std::optional<core::IPAddr> Address;
  std::optional<std::array<std::uint8_t, 4>> Netmask;
  // Prefix length of an IPv6 Address: the netmask header given as an IPv6 mask.
  std::optional<int> Prefix6;
  std::int64_t MTU = 1400;
  std::vector<core::IPAddr> DNS;  // header order, duplicates kept
  bool DefaultRoute = false;      // true exactly when SplitInclude is empty
  std::vector<core::IPNet> SplitInclude;
  std::int64_t SessionTimeout = -1;
  std::string Tier;
  std::int64_t RateDownBps = 0;
  std::int64_t RateUpBps = 0;
  std::int64_t MaxDevices = 0;
};

struct Profile {
  struct UDPSettings {
    bool Enabled = false;
    std::vector<std::string> ALPN;
    std::int64_t InnerMTU = 0;
    std::int64_t IdleSec = 0;
    std::int64_t KeepaliveSec = 0;
  };
  struct CSTPSettings {
    std::int64_t DPDSec = 0;
    std::int64_t KeepaliveSec = 0;
    std::int64_t RekeySec = 0;
    std::int64_t MTU = 0;
  };
  struct ChaffSettings {
    bool Enabled = false;
    std::int64_t ColdStartMs = 0;
    std::int64_t PostWakeMs = 0;
    std::int64_t MaxPadBytes = 0;
    std::int64_t JitterMs = 0;
  };
  struct DNSSettings {
    std::vector<std::string> Filtered;
  };

  std::string Fingerprint;
  UDPSettings UDP;
  CSTPSettings CSTP;
  ChaffSettings Chaff;
  DNSSettings DNS;
  std::map<std::string, std::int64_t> QUICFingerprints;
};

}  // namespace hushway::engine
