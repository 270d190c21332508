#include "platform/linux/privileges.h"

#include <unistd.h>

namespace hushway::platform {

core::Status CheckNetworkAdmin() {
  // Adapter, routes, resolvers and the nftables table all need it; failing here is clearer
  // than failing halfway through a session.
  if (::geteuid() != 0) {
    return core::Fail("needs root to create the tunnel adapter, routes and firewall "
                      "(run it with sudo)");
  }
  return {};
}

}  // namespace hushway::platform
