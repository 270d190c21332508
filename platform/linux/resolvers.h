// How the session's resolvers reach the system: systemd-resolved over D-Bus when it runs (per
// link, with "~." so that every name goes to the tunnel's resolvers), otherwise a replaced
// resolv.conf. The router owns one manager and serialises its calls.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/ip.h"

namespace hushway::platform {

class ResolverManager {
 public:
  virtual ~ResolverManager() = default;
  // Installs `resolvers` for the tunnel interface; an empty list leaves everything alone.
  virtual core::Status Set(int ifindex, const std::vector<core::IPAddr>& resolvers) = 0;
  // Drops cached answers, so names resolve through the new resolvers at once.
  virtual core::Status Flush() = 0;
  // Undoes every Set; nothing when nothing was set.
  virtual void Revert(int ifindex) = 0;
  // Local stub resolvers the system sends every lookup to, which forward only to the
  // resolvers Set installed; the kill switch lets DNS to them through.
  virtual std::vector<core::IPAddr> LocalStubs() const { return {}; }
};

// systemd-resolved when it is on the system bus, otherwise resolv.conf at `resolv_conf`.
std::unique_ptr<ResolverManager> NewResolverManager(const std::filesystem::path& resolv_conf);

}  // namespace hushway::platform
