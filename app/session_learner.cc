#include "app/session_learner.h"

#include "core/log.h"

namespace hushway::app {

core::Duration QuicAttemptBound(const engine::QuicOptions& t) {
  return t.dialLimit + 2 * t.attachLimit + engine::kProbes * t.probeGap + t.probeWindow +
         std::chrono::seconds(2);
}

void SessionLearner::Begin(const std::string& network, bool quic) {
  std::lock_guard lock(mu_);
  began_ = true;
  network_ = network;
  quic_ = quic;
  connected_ = false;
  transport_.clear();
  host_.clear();
}

bool SessionLearner::awaitsConnected() {
  std::lock_guard lock(mu_);
  return began_ && !connected_;
}

void SessionLearner::Observe(const engine::Snapshot& s, std::int64_t now) {
  enum class Learned { kNothing, kCarried, kQuicFailed } learned = Learned::kNothing;
  std::string network, host, transport;
  if (s.State == engine::kConnected && awaitsConnected()) {
    // Once the session is up the network is known best: its gateway has been spoken to.
    const std::string here = whereNow_ ? whereNow_() : "";
    std::lock_guard lock(mu_);
    if (!connected_ && !here.empty()) network_ = here;
  }
  {
    std::lock_guard lock(mu_);
    if (network_.empty()) return;
    if (s.State != engine::kConnected) {
      // A reconnect starts over on QUIC; only the session's first attempt is judged.
      if (connected_) quic_ = false;
      return;
    }
    connected_ = true;
    if (s.Protocol == "UDP") quic_ = false;
    if (quic_ && s.Protocol == "TCP" && std::chrono::seconds(s.SessionSecs) >= quicBound_) {
      quic_ = false;
      learned = Learned::kQuicFailed;
    } else if (s.Endpoint != host_ || s.Protocol != transport_) {
      host_ = s.Endpoint;
      transport_ = s.Protocol;
      learned = Learned::kCarried;
    }
    network = network_;
    host = host_;
    transport = transport_;
  }
  if (learned == Learned::kQuicFailed) {
    core::logf(
        "network: the QUIC path did not come up on this network; later sessions here "
        "stay on TCP for a while");
    memory_.NoteQuicFailed(network, now);
  } else if (learned == Learned::kCarried) {
    memory_.NoteCarried(network, host, transport, now);
  }
}

}  // namespace hushway::app
