#include "engine/transport.h"

#include <utility>

#include "core/log.h"
#include "core/task.h"
#include "engine/cstp.h"

namespace hushway::engine {

Transport::Transport(std::shared_ptr<net::Conn> stream, std::shared_ptr<Device> dev,
                     std::shared_ptr<DataPath> path, PumpTimings timings, Reports reports)
    : stream_(std::move(stream)),
      dev_(std::move(dev)),
      path_(std::move(path)),
      timings_(timings),
      reports_(std::move(reports)) {}

std::shared_ptr<Transport> Transport::Start(std::shared_ptr<net::Conn> stream,
                                            std::unique_ptr<net::BufferedReader> reader,
                                            std::shared_ptr<Device> dev,
                                            std::shared_ptr<DataPath> path, PumpTimings timings,
                                            Reports reports) {
  std::shared_ptr<Transport> t(
      new Transport(std::move(stream), std::move(dev), std::move(path), timings, reports));
  auto up = std::make_shared<tcpUplink>(t->stream_, std::make_shared<std::mutex>(),
                                        timings.writeLimit);
  t->sendCtl_ = controlSender(up);
  t->path_->Attach(up, {reports.drop, reports.uplinkChanged});
  // The tasks hold the transport (and the reader, which borrows its stream) until they end.
  std::shared_ptr<net::BufferedReader> r = std::move(reader);
  t->tasks_.Add(2);
  core::Go("downstream", t->tasks_, [t, r] { t->downstream(*r); });
  core::Go("stats", t->tasks_, [t] { t->stats(); });
  return t;
}

void Transport::downstream(net::BufferedReader& reader) {
  FrameReader frames(reader);
  while (!stop_->IsSet()) {
    // Set anew before every read: any frame at all proves the gateway alive.
    stream_->SetReadDeadline(net::After(timings_.silence));
    const auto read = frames.Read();
    if (!frames.Packets().empty()) {
      (void)dev_->WritePackets(frames.Packets());  // a lost packet is the adapter's affair
      path_->rx.fetch_add(frames.PayloadBytes());
      path_->streamDeliveries.fetch_add(1);
    }
    if (!read) {
      if (stop_->IsSet()) return;
      // The stream is the session's control channel, also while QUIC carries the packets: a
      // gateway that ended it has ended the session's tunnel.
      core::dbgf("downstream: read: {}", read.error().text());
      reports_.drop("connection lost");
      return;
    }
    if (frames.Other() == nullptr) continue;
    switch (frames.Other()->type) {
      case frameDPDRequest:
        (void)sendCtl_(frameDPDResponse, {});
        break;
      case frameDisconnect:
        reports_.drop("disconnected by server");
        return;
      default:
        break;
    }
  }
}

void Transport::stats() {
  std::uint64_t prevRx = 0, prevTx = 0;
  core::TimePoint next = std::chrono::steady_clock::now() + timings_.statsTick;
  while (!stop_->WaitUntil(next)) {
    // Like a ticker: a late tick does not cause a burst of catch-up ticks.
    next += timings_.statsTick;
    if (const auto now = std::chrono::steady_clock::now(); next < now) {
      next = now + timings_.statsTick;
    }
    const std::uint64_t rx = path_->rx.load(), tx = path_->tx.load();
    reports_.tick({rx, tx, rx - prevRx, tx - prevTx});
    prevRx = rx;
    prevTx = tx;
  }
}

void Transport::SetQuicCloser(std::shared_ptr<quicCloser> closer) {
  std::lock_guard lock(mu_);
  quic_ = std::move(closer);
}

void Transport::Probe(core::Duration within) {
  stream_->SetReadDeadline(net::After(within));
  (void)sendCtl_(frameDPDRequest, {});
}

void Transport::Signal() { stop_->Signal(); }

void Transport::CloseQuic() {
  std::shared_ptr<quicCloser> closer;
  {
    std::lock_guard lock(mu_);
    closer = std::exchange(quic_, nullptr);
  }
  if (closer) (*closer)();
}

void Transport::CloseStream() { stream_->Close(); }

void Transport::Wait() { tasks_.Wait(); }

void Transport::Stop() {
  CloseQuic();
  Signal();
  CloseStream();
  Wait();
}

}  // namespace hushway::engine
