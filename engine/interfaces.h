// The interfaces through which the engine reaches the system: the virtual adapter, the
// router with its optional capabilities, the dialer and the uplinks. Optional capabilities are
// separate interfaces that an implementation may also inherit; the engine asks at run time
// with dynamic_cast and skips the step when one is missing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ip.h"
#include "engine/cstp.h"
#include "engine/net/conn.h"
#include "engine/tunnel_config.h"

namespace hushway::engine {

// The virtual adapter: one IP packet per Read and per Write. Write may be called from two
// threads at once; Close wakes a blocked Read.
class Device {
 public:
  virtual ~Device() = default;
  virtual core::Status Close() = 0;
  virtual std::string Name() = 0;
  virtual core::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // A packet that is already waiting, without waiting for one: 0 when none is. Lets the
  // reader gather what a burst left queued into one write; an adapter that cannot tell
  // answers 0 and every packet goes on its own.
  virtual core::Result<std::size_t> ReadWaiting(std::span<std::uint8_t>) { return 0; }
  virtual core::Result<std::size_t> Write(std::span<const std::uint8_t> packet) = 0;
  // Several packets, in order; an adapter that can joins a TCP flow's consecutive segments
  // into fewer writes. Fails as Write does, at the first packet that fails.
  virtual core::Status WritePackets(std::span<const std::span<const std::uint8_t>> packets) {
    for (const auto& p : packets) {
      if (auto n = Write(p); !n) return std::unexpected(n.error());
    }
    return {};
  }
};

// Optional device capability: the adapter's 64-bit interface identifier.
class luidProvider {
 public:
  virtual ~luidProvider() = default;
  virtual std::uint64_t LUID() = 0;
};

class Router {
 public:
  virtual ~Router() = default;
  virtual core::Status Configure(Device& device, const TunnelConfig& config,
                                 const std::vector<core::IPAddr>& resolvers,
                                 std::optional<core::IPAddr> server) = 0;
  virtual core::Status Teardown() = 0;
};

class dnsSetter {
 public:
  virtual ~dnsSetter() = default;
  virtual core::Status SetDNS(const std::vector<core::IPAddr>& resolvers) = 0;
};

// What the kill switch's filter set lets through besides the tunnel, the gateway connection,
// loopback, DHCP and neighbour discovery: DNS to `resolvers` only, and the local networks when
// `allowLAN`. A value built from the session's policy; each router turns it into its system's
// rules.
struct FilterPolicy {
  std::vector<core::IPAddr> resolvers;
  bool allowLAN = true;
  bool operator==(const FilterPolicy&) const = default;
};

class firewaller {
 public:
  virtual ~firewaller() = default;
  // Puts the filter set of `policy` in force in one step: installed when none is, otherwise
  // replacing the set in force in one transaction, so the session is never without one. A
  // failure leaves in force what was there. The router's Teardown removes it.
  virtual core::Status EnableFirewall(const FilterPolicy& policy) = 0;
};

class serverRouter {
 public:
  virtual ~serverRouter() = default;
  virtual core::Status RefreshServerRoute() = 0;
  virtual core::Status SetServerRoute(const core::IPAddr& server) = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // `address` is "host:port"; `sni` the name the certificate is verified for.
  virtual core::Result<std::unique_ptr<net::Conn>> Dial(const std::string& address,
                                                        const std::string& sni) = 0;
};

// Carries packets read from the adapter to the gateway. `packet` is only borrowed for the
// call (the upstream task reuses its read buffer); an uplink that sends later copies it.
class uplink {
 public:
  virtual ~uplink() = default;
  virtual core::Status sendPacket(std::span<const std::uint8_t> packet) = 0;
  // The batch's packets in order; one at a time unless the uplink can do better. After a
  // failure some of them may have gone out already (a resend then repeats them, which IP
  // allows).
  virtual core::Status sendBatch(const FrameBatch& batch) {
    for (std::size_t i = 0; i < batch.Count(); ++i) {
      if (auto st = sendPacket(batch.Packet(i)); !st) return st;
    }
    return {};
  }
};

// The QUIC connection of the datagram path.
class quicConn {
 public:
  virtual ~quicConn() = default;
  // Also closes the socket. Safe to call more than once and from any thread.
  virtual void CloseWithError(std::uint64_t code, const std::string& reason) = 0;
  // Waits for a datagram and appends it and every other one waiting to `into`.
  virtual core::Status ReceiveDatagrams(std::vector<std::vector<std::uint8_t>>& into,
                                        net::Deadline deadline) = 0;
  // Fails rather than wait long for the congestion window: a stalled path must not hold up
  // the adapter's reader.
  virtual core::Status SendDatagram(std::span<const std::uint8_t> datagram) = 0;
  // Several in order; one at a time unless the connection can do better.
  virtual core::Status SendDatagrams(std::span<const std::span<const std::uint8_t>> datagrams) {
    for (const auto& d : datagrams) {
      if (auto st = SendDatagram(d); !st) return st;
    }
    return {};
  }
  // The attach stream. It borrows the connection: it must go before the connection does.
  virtual core::Result<std::unique_ptr<net::Conn>> OpenStream(net::Deadline deadline) = 0;
  // The largest packet one datagram carries on this path.
  virtual std::size_t MaxDatagramSize() = 0;
  // Datagrams the gateway has acknowledged so far: the path carries what we send, even when
  // nothing comes back.
  virtual std::uint64_t DatagramsAcked() = 0;
};

}  // namespace hushway::engine
