// What the client sends first to a server that never answers: a dial with a profile to a
// socket of this process on loopback, and the datagrams that socket received until they hold
// the whole ClientHello. For the fingerprint command, which shows a machine's first flight
// without a server, and for the tests that take first flights apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "engine/quic/profile.h"

namespace hushway::quic {

// Dials over the loopback address of the profile's family with `server_name` and waits up
// to `limit` for the first flight.
core::Result<std::vector<std::vector<uint8_t>>> CaptureFirstFlight(
    const Profile& profile, const std::string& server_name,
    core::Duration limit = std::chrono::seconds(2));

}  // namespace hushway::quic
