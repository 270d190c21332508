// `hushway fingerprint --tcp HOST[:PORT]`: sends the gateway hello to an address, finishes
// the handshake if the far side answers (without checking its certificate: the command only
// looks), and prints the hello as it went out on the wire, with its JA3 and JA4 and whether
// it is the gateway hello. Operators use it to see what this client looks like to a network
// filter.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "engine/net/client_hello.h"
#include "engine/net/tls_conn.h"

namespace hushway::app {

struct FingerprintLimits {
  core::Duration dial = std::chrono::seconds(15);
  core::Duration handshake = std::chrono::seconds(15);
};

// args are the words after "fingerprint". Returns an exit code of commands.h.
int RunFingerprint(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                   FingerprintLimits limits = {});

// The printed report of a hello: fields, suites and extensions with their contents, JA3 and
// JA4 with their hashes.
std::string FormatHello(const net::ClientHello& hello, net::HelloTransport transport);

// "matches WHAT: yes", or "no" and a line for each mismatch.
std::string FormatVerdict(std::string_view what, const std::vector<std::string>& mismatches);

// The gateway hello sent to `address`, as it went out, and how the handshake ended.
struct SentHello {
  std::vector<std::uint8_t> bytes;
  core::Result<std::unique_ptr<net::TlsConn>> tls;
};
SentHello SendGatewayHello(const std::string& address, const std::string& name,
                           FingerprintLimits limits);

}  // namespace hushway::app
