#include "engine/upstream.h"

#include "core/task.h"

namespace hushway::engine {
namespace {

// Shorter packets cannot hold an IP header; the adapter's noise is not sent.
constexpr std::size_t kMinPacket = 20;

}  // namespace

std::shared_ptr<Upstream> Upstream::Start(std::shared_ptr<Device> dev,
                                          std::shared_ptr<DataPath> path) {
  std::shared_ptr<Upstream> u(new Upstream(std::move(dev), std::move(path)));
  u->task_.Add(1);
  core::Go("upstream", u->task_, [u] { u->run(); });
  return u;
}

void Upstream::run() {
  FrameBatch batch;
  while (true) {
    batch.Clear();
    if (!readPackets(batch)) return;  // the adapter was closed
    if (batch.Empty()) continue;
    auto active = path_->Active();
    if (!active) continue;  // no transport (reconnecting): the packets are lost
    if (active->sendBatch(batch)) {
      path_->tx.fetch_add(batch.PayloadBytes());
      continue;
    }
    bool stale = false;
    auto standby = path_->FallBack(active, stale);
    if (stale) continue;  // a stop or a revert changed the uplink meanwhile
    if (standby) {
      path_->ReportUplinkChanged();
      if (standby->sendBatch(batch)) {
        path_->tx.fetch_add(batch.PayloadBytes());
        continue;
      }
    }
    path_->ReportDrop("tunnel write");
  }
}

bool Upstream::readPackets(FrameBatch& batch) {
  auto n = dev_->Read(batch.Room());
  if (!n) return false;
  if (*n >= kMinPacket) batch.Add(*n);
  // What else is already queued rides in the same write; a lone packet goes at once.
  while (!batch.Full()) {
    auto more = dev_->ReadWaiting(batch.Room());
    if (!more) return false;
    if (*more == 0) break;
    if (*more >= kMinPacket) batch.Add(*more);
  }
  return true;
}

}  // namespace hushway::engine
