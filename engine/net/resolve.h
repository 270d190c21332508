// Name resolution with a time limit. The system resolver cannot be interrupted, so a lookup
// that overruns is left to finish on its own thread and its answer is discarded.
#pragma once

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/ip.h"

namespace hushway::net {

// Every address of `host`, in the system's order. An IP literal is returned as it is, without
// a lookup.
core::Result<std::vector<core::IPAddr>> Resolve(const std::string& host, core::Duration timeout);

// The order to dial a name's addresses in (RFC 8305): the families take turns, starting with
// the family of the first address, which is the system's preference (RFC 6724); within a
// family the order stays. So a broken family costs one attempt, not all of its addresses.
std::vector<core::IPAddr> InterleaveFamilies(const std::vector<core::IPAddr>& addrs);

}  // namespace hushway::net
