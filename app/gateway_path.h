// The proof that a gateway can be reached the way a session reaches it, not only that its
// port takes connections: a TCP connection, the TLS handshake of the gateway hello with the
// certificate checked for the gateway's name, and one knocked request that needs no login
// (the first request of a login, which asks for the login form), answered by the gateway's
// login document. A host that takes the connection and then stalls the handshake, resets it,
// or answers as an ordinary web server is not a gateway on this path.
//
// The latency probes and the automatic choice prove hosts this way; the connection check
// runs the same steps one by one to say which of them breaks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "engine/auth.h"
#include "engine/net/buffered_reader.h"
#include "engine/net/conn.h"
#include "engine/net/staggered_race.h"

namespace hushway::app {

// Who the client says it is on a probe: the session's user agent and identity keys.
engine::clientID probeClientID();

// Sends the first request of a login on `conn` and reads the answer within `deadline`.
// Succeeds when the gateway answered with its login document; fails with
// engine::GatewayKeyMismatchError() when something else answered (an ordinary web page: the
// knock was not accepted), and with the stream's error (time-out, reset, end) otherwise.
core::Status requestLoginForm(net::Conn& conn, net::BufferedReader& reader,
                              const engine::clientID& id, std::string_view name,
                              net::Deadline deadline);

// Proves the path to the gateway at `address` ("host:port") whose certificate names `name`,
// all within `limit`. Stopping `stop` ends the handshake or the request under way at once
// (the TCP connection attempt runs to its end); the stream is closed on every way out.
core::Status ProveGatewayPath(const std::string& address, const std::string& name,
                              core::Duration limit, net::AttemptStop& stop);

}  // namespace hushway::app
