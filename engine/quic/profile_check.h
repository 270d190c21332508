// Whether a first flight that was really sent is the one its browser profile describes: the
// Initial datagrams' sizes and connection ids, the reassembled ClientHello field by field
// (suites, the set of extensions, groups, key shares, signature algorithms, ALPN, ALPS,
// certificate compression, ECH GREASE, server name, no GREASE elsewhere) and the transport
// parameters with their values. Orders that the browser draws afresh are not compared. For the
// fingerprint command, which tells a user or a support engineer whether this machine's client
// looks as it should.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/quic/first_flight.h"
#include "engine/quic/profile.h"

namespace hushway::quic {

// Every way `flight` differs from `profile` with `server_name` (none is sent for an IP
// literal) and `alpn`, one sentence each; none when it matches.
std::vector<std::string> FirstFlightMismatches(const FirstFlight& flight, const Profile& profile,
                                               std::string_view server_name,
                                               std::span<const std::string> alpn);

}  // namespace hushway::quic
