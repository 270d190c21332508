// One attempt of the QUIC datagram path: once a session is up on the TLS stream, a QUIC
// connection with a browser's handshake is attached to it with the session token, an echo
// probe shows that datagrams pass both ways, and then every packet goes up as one datagram and
// comes down as one, until the path breaks or goes silent and the packets go back to the TLS
// stream. The attempt runs on a task of its own and asks the lifecycle, at the two points where
// the session must still want it, whether to go on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/ip.h"
#include "core/stop_signal.h"
#include "engine/data_path.h"
#include "engine/dialer.h"
#include "engine/interfaces.h"
#include "engine/net/socket_addr.h"
#include "engine/quic_uplink.h"
#include "engine/tunnel_config.h"

namespace hushway::quic {
struct Profile;
}

namespace hushway::engine {

// The echo probe that shows datagrams pass both ways: kProbes datagrams, of which at least
// kProbeEchoesNeeded must come back.
inline constexpr std::array<std::uint8_t, 4> kProbe = {0x00, 'H', 'W', 'P'};
inline constexpr int kProbes = 16;
inline constexpr int kProbeEchoesNeeded = 8;
bool isProbeEcho(std::span<const std::uint8_t> datagram);

// What one attempt asks of the QUIC client.
struct QuicDialRequest {
  net::SocketAddr gateway;
  const quic::Profile* profile = nullptr;  // the browser the handshake imitates
  std::string serverName;
  std::vector<std::string> alpn;
  core::Duration idleTimeout{};
  core::Duration keepAlive{};
  Config tls;              // verification as on the TLS stream: on, a pin, or off
  core::Duration limit{};  // the whole dial
};

// Opens a QUIC connection for the datagram path over a fresh UDP socket that went through the
// socket protection step.
using QuicDialer = std::function<core::Result<std::shared_ptr<quicConn>>(const QuicDialRequest&)>;

// The browser-shaped QUIC client of engine/quic. `sendLimit` bounds how long one datagram send
// waits for the congestion window.
QuicDialer browserQuicDialer(core::Duration sendLimit);

// Timings and parts of the datagram path. Tests shorten the timings and replace the dialer;
// the defaults are the real values.
struct QuicOptions {
  QuicDialer dial;                // empty: browserQuicDialer(sendLimit)
  std::uint16_t port = 443;       // the gateway's UDP port
  core::Duration dialLimit = std::chrono::seconds(6);
  core::Duration attachLimit = std::chrono::seconds(6);
  core::Duration receiveWait = std::chrono::seconds(2);   // one downlink receive while sending
  core::Duration stallSilence = std::chrono::seconds(8);  // with stallPackets sent, a revert
  std::uint64_t stallPackets = 100;
  core::Duration sendLimit = std::chrono::milliseconds(500);
  core::Duration probeGap = std::chrono::milliseconds(25);
  core::Duration probeWindow = std::chrono::seconds(2);
  core::Duration probeReceive = std::chrono::milliseconds(300);
  // After a revert, datagrams still on their way are taken until the TLS stream brings packets
  // or this much time has passed.
  core::Duration drainLimit = std::chrono::seconds(5);
};

// What one attempt works from, handed on unchanged to its retries.
struct QuicInputs {
  std::string host, sni, token, proto;
  Profile profile;
  std::optional<core::IPAddr> server;
};

// Where the attempt runs: the transport it was launched for (its adapter, data path and stop
// signal, which fires when that transport stops) and the engine's settings.
struct QuicPlace {
  std::shared_ptr<Device> dev;
  std::shared_ptr<DataPath> path;
  std::shared_ptr<core::StopSignal> stop;
  QuicOptions options;
  Config tls;
  core::Duration resolveLimit{};
  core::Clock* clock = nullptr;  // how long the path was up is told on this clock
};

// How an attempt ended.
struct QuicOutcome {
  enum class Kind {
    kNotUp,     // it never carried traffic (dial, attach or probe failed)
    kReverted,  // it carried traffic and handed it back to the TLS stream
    kStopped,   // its transport stopped, or the session no longer wanted it
  };
  Kind kind = Kind::kNotUp;
  core::Duration upFor{};        // kReverted: from activation to the revert
  core::TimePoint revertedAt{};  // kReverted, on the place's clock
};

// The lifecycle's answers. `attached` and `activated` wait for them.
struct QuicGates {
  // The path is attached: true when the transport still wants it; from then on a stop of the
  // transport closes it.
  std::function<bool(std::shared_ptr<quicCloser>)> attached;
  // The uplink is ready: true once it carries the packets.
  std::function<bool(std::shared_ptr<quicUplink>)> activated;
  // Both directions have gone back to the TLS stream (datagrams still on their way are taken
  // until the attempt ends).
  std::function<void()> reverted;
};

// One attempt; when the path comes up it stays in the caller's task as the downlink loop.
QuicOutcome tryQUIC(const QuicInputs& in, const QuicPlace& place, const QuicGates& gates);
// Sixteen probe datagrams; true once half of them came back.
bool quicProbe(quicConn& conn, const QuicOptions& opt);

// A duration as "5s", "40s", "1m0s", "2m30s" (whole seconds, minutes from one minute on).
std::string durationText(core::Duration d);

}  // namespace hushway::engine
