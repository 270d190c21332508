// The lifecycle's side of the QUIC datagram path: launching an attempt for a transport that
// came up, answering the attempt when it asks whether the transport still wants it, and
// retrying a path that handed the traffic back, a limited number of times. Every outcome is tied
// to its transport's ticket, so nothing of an attempt reaches a transport that has stopped.
#include <fmt/format.h>

#include "core/log.h"
#include "engine/lifecycle.h"
#include "engine/states.h"

namespace hushway::engine {
namespace {

using std::chrono::seconds;

constexpr int kMaxRetries = 6;
constexpr core::Duration kRetryResetAfter = seconds(300);

}  // namespace

void Lifecycle::launchQUIC(const QuicInputs& in) {
  if (!in.profile.UDP.Enabled || in.proto == "tcp") return;
  ctx_.session->quicRetries = 0;
  startQUIC(in, false);
}

bool Lifecycle::ask(const TicketPtr& ticket, std::function<bool()> f) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto answered = answer->get_future();
  postOutcome(
      ticket, [answer, f = std::move(f)] { answer->set_value(f()); },
      [answer] { answer->set_value(false); });
  return answered.get();
}

void Lifecycle::startQUIC(const QuicInputs& in, bool retry) {
  SessionParts& s = *ctx_.session;
  const TicketPtr ticket = s.transportTicket;
  const std::shared_ptr<Transport> transport = s.transport;
  const QuicPlace place{s.dev, s.path, transport->stopSignal(), quic_, cfg_,
                        Recovery().resolveLimit, &clock()};
  QuicGates gates{
      .attached =
          [this, ticket, transport](std::shared_ptr<quicCloser> closer) {
            return ask(ticket, [transport, closer] {
              transport->SetQuicCloser(closer);
              return true;
            });
          },
      .activated =
          [this, ticket](std::shared_ptr<quicUplink> up) {
            return ask(ticket, [this, up] {
              if (!ctx_.session->path->Activate(up)) return false;
              ctx_.snap.Protocol = "UDP";
              publish();
              return true;
            });
          },
      .reverted =
          [this, ticket] {
            postOutcome(ticket, [this] {
              if (ctx_.snap.Protocol == "TCP") return;
              ctx_.snap.Protocol = "TCP";
              publish();
            });
          },
  };
  go("quic downlink", [this, ticket, in, place, gates, retry] {
    const QuicOutcome out = tryQUIC(in, place, gates);
    postOutcome(ticket, [this, in, out, retry] { quicEnded(in, out, retry); });
  });
}

void Lifecycle::quicEnded(const QuicInputs& in, const QuicOutcome& out, bool retry) {
  switch (out.kind) {
    case QuicOutcome::Kind::kReverted:
      return scheduleQUICRetry(in, out.upFor, clock().Now() - out.revertedAt);
    case QuicOutcome::Kind::kNotUp:
      // A retry that found the path still closed (the block that reverted it lasts) keeps to
      // the schedule; the first attempt of a transport that fails schedules nothing.
      if (retry) scheduleQUICRetry(in, core::Duration::zero(), core::Duration::zero());
      return;
    case QuicOutcome::Kind::kStopped:
      return;
  }
}

void Lifecycle::scheduleQUICRetry(const QuicInputs& in, core::Duration upFor,
                                  core::Duration spent) {
  SessionParts& s = *ctx_.session;
  if (upFor >= kRetryResetAfter) s.quicRetries = 0;
  const int n = s.quicRetries++;
  if (n >= kMaxRetries) {
    core::logf("quic: UDP path keeps failing; staying on TCP for this session");
    return;
  }
  const core::Duration delay = std::min<core::Duration>(seconds(5) * (1 << n), seconds(60));
  core::logf("quic: retrying the UDP path in {} (attempt {}/{})", durationText(delay), n + 1,
             kMaxRetries);
  // Counted from the revert; the drain that followed it has ended.
  const core::Duration left = std::max(delay - spent, core::Duration::zero());
  after("quic retry", left, s.transportTicket, [this, in] { startQUIC(in, true); });
}

}  // namespace hushway::engine
