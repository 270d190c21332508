// Runs the connection check: the steps a session takes to a gateway, one at a time, each
// timed and judged (connection_check.h). The TLS path first: name resolution (and whether the
// answer looks tampered with), TCP to the gateway's port, the gateway hello's handshake, a
// knocked request that needs no login, and a short transfer on that stream that catches a
// filter stalling or cutting it after some kilobytes; the login only when asked for; then the
// UDP path: whether anything comes back on UDP 443, the browser-shaped QUIC handshake and
// datagrams both ways. A step whose ground is missing is skipped, the UDP path runs whatever
// the TLS path found. No password leaves the machine unless the login step is asked for.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/connection_check.h"
#include "core/clock.h"
#include "core/ip.h"

namespace hushway::app {

// Time limits of the steps, and the transfer's size; tests shorten them.
struct CheckLimits {
  core::Duration resolve = std::chrono::seconds(5);
  core::Duration connect = std::chrono::seconds(8);
  core::Duration handshake = std::chrono::seconds(8);
  core::Duration answer = std::chrono::seconds(8);     // the gateway's answer to one request
  std::size_t transferBytes = 32768;                   // to come back from the gateway
  core::Duration transfer = std::chrono::seconds(15);  // the whole transfer
  core::Duration stall = std::chrono::seconds(5);      // not one byte for this long: stalled
  core::Duration quicDial = std::chrono::seconds(6);
  core::Duration attach = std::chrono::seconds(6);
  core::Duration probeGap = std::chrono::milliseconds(25);  // between probe datagrams
  core::Duration probeWindow = std::chrono::seconds(2);     // for the echoes, after the last probe
};

// Who signs in for the login step. Secret: used for the login and nothing else.
struct CheckLogin {
  std::string user;
  std::string pass;
};

struct CheckRequest {
  std::string server;  // as the user gives it: host name or address, port optional
  std::optional<CheckLogin> login;
};

// Runs every step on the caller's thread and returns the report; `onStep` (when set) hears
// each step as soon as it is judged. Knocks with the process's gateway key.
ConnectionCheck RunConnectionCheck(const CheckRequest& request, const CheckLimits& limits = {},
                                   const std::function<void(const CheckStep&)>& onStep = {});

// Why `ip` cannot be a public gateway's address ("a private address", "the loopback
// address", ...); empty when it can be.
std::string bogusAddressReason(const core::IPAddr& ip);
// A name that only a local network can answer (".local", ".lan", ".home.arpa", ...).
bool isLocalName(std::string_view name);

}  // namespace hushway::app
