// Resolvers through systemd-resolved's D-Bus interface: the tunnel link gets the session's
// DNS servers and the routing domain "~." (all names go to them) and is the default route for
// lookups; Revert hands the link back to resolved. The link's settings also vanish with the
// interface, so a crash leaves nothing behind.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/resolvers.h"

struct sd_bus;

namespace hushway::platform {

class Resolved final : public ResolverManager {
 public:
  // Connects to the bus at `address` (empty: the system bus) and fails unless
  // org.freedesktop.resolve1 is there.
  static core::Result<std::unique_ptr<Resolved>> Connect(const std::string& address = "");
  ~Resolved() override;

  core::Status Set(int ifindex, const std::vector<core::IPAddr>& resolvers) override;
  core::Status Flush() override;
  void Revert(int ifindex) override;
  // resolv.conf on such systems names resolved's stub listeners.
  std::vector<core::IPAddr> LocalStubs() const override;

 private:
  explicit Resolved(sd_bus* bus) : bus_(bus) {}

  std::mutex mu_;  // sd-bus connections are not thread-safe
  sd_bus* bus_;    // guarded by mu_; owned
};

}  // namespace hushway::platform
