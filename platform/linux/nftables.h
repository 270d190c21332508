// The one door to nftables: runs a command text through libnftables as one transaction and
// returns the library's own error text on failure. Each call uses a fresh context, so it acts
// in the network namespace of the calling thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace hushway::platform {

// Runs `commands` (nft syntax, several lines allowed) in one transaction: all or nothing.
core::Status NftRun(std::string_view commands);
// Runs a listing command and returns what nft prints.
core::Result<std::string> NftList(std::string_view command);

}  // namespace hushway::platform
