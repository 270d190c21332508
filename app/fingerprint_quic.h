// `hushway fingerprint --quic PROFILE HOST:PORT [--sni NAME]`: dials a QUIC server with a
// browser profile through a relay on loopback that records every datagram, finishes the
// handshake if the server answers (without checking its certificate: the command only looks),
// and prints the first flight as it went out: datagram sizes, connection id lengths, the
// reassembled ClientHello with its extensions in the order sent, the transport parameters, and
// JA4. Operators use it to see what the QUIC path looks like to a network filter.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "core/clock.h"
#include "engine/quic/first_flight.h"

namespace hushway::app {

struct QuicFingerprintLimits {
  core::Duration resolve = std::chrono::seconds(5);
  core::Duration dial = std::chrono::seconds(6);
};

// args are the words after "--quic". Returns an exit code of commands.h.
int RunQuicFingerprint(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                       QuicFingerprintLimits limits = {});

// The printed report of a decoded first flight.
std::string FormatFirstFlight(const quic::FirstFlight& flight);

}  // namespace hushway::app
