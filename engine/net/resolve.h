// Name resolution with a time limit. The system resolver cannot be interrupted, so a lookup
// that overruns is left to finish on its own thread and its answer is discarded.
#pragma once

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/ip.h"

namespace hushway::net {

enum class Family { kAny, kIPv4 };

// An IP literal is returned as it is, without a lookup.
core::Result<std::vector<core::IPAddr>> Resolve(const std::string& host, core::Duration timeout,
                                                Family family = Family::kAny);

}  // namespace hushway::net
