// Learns from the snapshots of the session the application started what worked on the
// session's network (as it is named once the session is up: a wired network's gateway may be
// known by its link-layer address only after the session spoke to it), and tells the network
// memory: the gateway and transport that carried it
// and, when the session was allowed to try QUIC, whether the path came up. The engine says no
// more than its snapshots do, so a QUIC attempt counts as failed before activation when the
// session stayed "connected" on TCP for longer than any attempt can last
// (QuicAttemptBound); a session that leaves "connected" sooner tells nothing about QUIC.
// Safe from any thread (snapshots may arrive on several at once).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "app/network_memory.h"
#include "core/clock.h"
#include "engine/quic_attempt.h"
#include "engine/snapshot.h"

namespace hushway::app {

// The longest a session's first QUIC attempt can take with these timings, from "connected"
// to "UDP": the dial, opening the stream, the attach answer and the echo probe, with a margin.
core::Duration QuicAttemptBound(const engine::QuicOptions& timings);

class SessionLearner {
 public:
  // `memory` outlives the learner; `whereNow` names the network the machine is on now ("" when
  // it cannot tell).
  SessionLearner(NetworkMemory& memory, core::Duration quicBound,
                 std::function<std::string()> whereNow)
      : memory_(memory), quicBound_(quicBound), whereNow_(std::move(whereNow)) {}

  // A session is starting on `network`, with a QUIC attempt after it comes up when `quic` is
  // set. When it comes up, the network is named again; learned is nothing while neither names
  // one.
  void Begin(const std::string& network, bool quic);
  // One published snapshot; `now` in unix seconds.
  void Observe(const engine::Snapshot& s, std::int64_t now);

 private:
  bool awaitsConnected();  // a session began and was not seen "connected" yet

  NetworkMemory& memory_;
  const core::Duration quicBound_;
  const std::function<std::string()> whereNow_;
  std::mutex mu_;
  bool began_ = false;      // guarded by mu_
  std::string network_;     // guarded by mu_
  bool quic_ = false;       // guarded by mu_; a QUIC verdict is still to come
  bool connected_ = false;  // guarded by mu_; "connected" was seen
  std::string transport_;   // guarded by mu_; the last transport told to the memory
  std::string host_;        // guarded by mu_; the last host told to the memory
};

}  // namespace hushway::app
