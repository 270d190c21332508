// The router's door to the kill switch: one filter session per process, opened by Enable and
// removed as a whole by Close, on the Windows Filtering Platform.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "core/ip.h"

namespace hushway::platform::windows {

class KillSwitch {
 public:
  virtual ~KillSwitch() = default;
  // Blocks everything outside the tunnel adapter `luid` except the listed exceptions, with
  // DNS only to `resolvers`. Fails with "The firewall has already been enabled" while a
  // session is open; a failure leaves nothing in force.
  virtual core::Status Enable(std::uint64_t luid, const std::vector<core::IPAddr>& resolvers,
                              bool allowLAN) = 0;
  // Closes the open session, if any; Windows then removes all of its filters.
  virtual void Close() = 0;
};

}  // namespace hushway::platform::windows
