// The pieces of the QUIC datagram path that are not engine state: how a path is opened
// (QuicDialer), the uplink that sends packets as datagrams, the once-only closer, the choice of
// the browser fingerprint, and the path's timings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "engine/dialer.h"
#include "engine/interfaces.h"
#include "engine/net/socket_addr.h"

namespace hushway::quic {
struct Profile;
}

namespace hushway::engine {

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
};

// Sends each packet as one datagram. A packet larger than a datagram can carry goes on the TCP
// standby instead, and the path stays up: one oversized packet must not move the session off
// QUIC.
class quicUplink final : public uplink {
 public:
  quicUplink(std::shared_ptr<quicConn> conn, std::function<std::shared_ptr<uplink>()> standby)
      : conn_(std::move(conn)), standby_(std::move(standby)) {}

  core::Status sendPacket(std::span<const std::uint8_t> packet) override;
  // The packets that fit go to the connection in one call.
  core::Status sendBatch(const FrameBatch& batch) override;
  // Packets handed to the datagram path so far.
  std::uint64_t sentCount() const { return sent_.load(); }
  // Packets that went on the TCP standby because no datagram could carry them.
  std::uint64_t oversizedCount() const { return oversized_.load(); }

 private:
  const std::shared_ptr<quicConn> conn_;
  const std::function<std::shared_ptr<uplink>()> standby_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> oversized_{0};
};

// Closes one path's connection exactly once, whether teardown or the path's own end gets
// there first.
class quicCloser {
 public:
  explicit quicCloser(std::shared_ptr<quicConn> conn) : conn_(std::move(conn)) {}
  void operator()() {
    std::call_once(once_, [this] { conn_->CloseWithError(0, ""); });
  }

 private:
  const std::shared_ptr<quicConn> conn_;
  std::once_flag once_;
};

// The fingerprint names the system knows, with the weights used when the profile names none.
const std::map<std::string, std::int64_t>& defaultQUICWeights();
// The seed of an installation whose first identity key is `identityKey`: FNV-1a 64 of
// "hushway-quic-fp:" and the key.
std::uint64_t quicSeedFor(std::string_view identityKey);
// This installation's seed, from the process's identity keys.
std::uint64_t quicSeed();
// A weighted choice among the known names of `weights` (the profile's table), stable for one
// seed; the built-in table when the profile names none with a positive weight.
std::string pickQUICFingerprintSeed(const std::map<std::string, std::int64_t>& weights,
                                    std::uint64_t seed);
std::string pickQUICFingerprint(const std::map<std::string, std::int64_t>& weights);

// A duration as "5s", "40s", "1m0s", "2m30s" (whole seconds, minutes from one minute on).
std::string durationText(core::Duration d);

}  // namespace hushway::engine
