// The router's door to the kill switch: one filter session per process, opened by Enable and
// removed as a whole by Close, on the Windows Filtering Platform.
//
// The filters are process-wide and belong to the router that put them in place (`owner`): a
// newer session takes them over, and an older session that ends late never lifts them.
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
  // DNS only to `resolvers`. Filters in force (the owner's own, for a rebuild, or another
  // owner's, when a newer session takes over) are replaced in one step, so the machine is
  // never without them. A failure leaves in force what was there before.
  virtual core::Status Enable(std::uint64_t luid, const std::vector<core::IPAddr>& resolvers,
                              bool allowLAN, const void* owner) = 0;
  // Removes the filters when `owner` put them in place; otherwise does nothing.
  virtual void Close(const void* owner) = 0;
};

}  // namespace hushway::platform::windows
