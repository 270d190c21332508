// Which uplink carries the packets read from the adapter, the TCP standby behind a QUIC uplink,
// and the byte counters of the current transport. One per session; shared by the packet tasks
// (which move the traffic to the standby when an uplink fails), the QUIC path (which activates
// and reverts its uplink) and the lifecycle (which attaches a transport when one comes up and
// detaches it when it stops). Its lock is never held while calling out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/interfaces.h"

namespace hushway::engine {

class DataPath {
 public:
  // What the attached transport hears from the packet tasks; called outside the lock, on the
  // reporting task.
  struct Reports {
    std::function<void(const std::string& cause)> drop;
    std::function<void()> uplinkChanged;  // the traffic moved from QUIC to the TCP standby
  };

  // A new transport: `tcp` carries the packets and is the standby; the counters start at 0.
  void Attach(std::shared_ptr<uplink> tcp, Reports reports);
  // No transport: packets from the adapter are dropped until the next Attach.
  void Detach();
  // Moves the traffic to `quic` while a transport is attached; false once it is not.
  bool Activate(std::shared_ptr<uplink> quic);

  std::shared_ptr<uplink> Active();
  std::shared_ptr<uplink> Standby();
  // True while a QUIC uplink carries the traffic.
  bool OnQuic();

  // After `failed` could not send: the standby, now carrying the traffic, or null when there
  // is none to take over (no standby, or `failed` was the standby). `stale` is set instead
  // when `failed` no longer carries the traffic (a detach or a revert came first); nothing
  // changes then.
  std::shared_ptr<uplink> FallBack(const std::shared_ptr<uplink>& failed, bool& stale);
  // The QUIC path gives up `quic`: the standby takes over. False when there is no standby
  // (the transport has been detached).
  bool Revert(const std::shared_ptr<uplink>& quic);

  void ReportDrop(const std::string& cause);
  void ReportUplinkChanged();

  std::atomic<std::uint64_t> rx{0};  // bytes written to the adapter since Attach
  std::atomic<std::uint64_t> tx{0};  // bytes sent to the gateway since Attach
  // Reads of the TLS stream that brought packets: after a revert, the first shows that the
  // gateway's downlink has come over to the stream.
  std::atomic<std::uint64_t> streamDeliveries{0};

 private:
  Reports reports();

  std::mutex mu_;
  std::shared_ptr<uplink> up_;     // guarded by mu_
  std::shared_ptr<uplink> tcpUp_;  // guarded by mu_
  Reports reports_;                // guarded by mu_
};

}  // namespace hushway::engine
