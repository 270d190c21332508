// The packet tasks of a session: downstream (gateway frames to the adapter), upstream (adapter
// packets to the active uplink) and stats (counters and rates once per tick).
#include "engine/pump.h"

#include <vector>

#include "core/log.h"
#include "core/task.h"
#include "engine/cstp.h"
#include "engine/engine.h"

namespace hushway::engine {
namespace {

// Shorter packets cannot hold an IP header; the adapter's noise is not sent.
constexpr std::size_t kMinPacket = 20;

}  // namespace

tcpUplink::tcpUplink(std::shared_ptr<net::Conn> conn, std::shared_ptr<std::mutex> wmu,
                     core::Duration writeLimit)
    : conn_(std::move(conn)), wmu_(std::move(wmu)), writeLimit_(writeLimit) {}

core::Status tcpUplink::sendPacket(std::span<const std::uint8_t> packet) {
  return sendFrame(frameData, packet);
}

core::Status tcpUplink::sendBatch(const FrameBatch& batch) {
  std::lock_guard lock(*wmu_);
  conn_->SetWriteDeadline(net::After(writeLimit_));
  return conn_->Write(batch.Bytes());
}

core::Status tcpUplink::sendFrame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  std::lock_guard lock(*wmu_);
  conn_->SetWriteDeadline(net::After(writeLimit_));
  return writeFrame(*conn_, type, payload);
}

ControlSender controlSender(std::shared_ptr<tcpUplink> up) {
  return [up = std::move(up)](std::uint8_t type, std::span<const std::uint8_t> payload) {
    return up->sendFrame(type, payload);
  };
}

bool Engine::runTunnel(std::shared_ptr<net::Conn> stream,
                       std::unique_ptr<net::BufferedReader> reader, std::shared_ptr<Device> dev,
                       std::shared_ptr<core::StopSignal> stop) {
  auto up = std::make_shared<tcpUplink>(stream, std::make_shared<std::mutex>(),
                                        timings_.writeLimit);
  ControlSender ctl = controlSender(up);
  {
    std::lock_guard lock(mu_);
    // A teardown between the caller's check and here has signalled `stop` (under this lock)
    // and closed the stream: nothing may start on it. Counted under the lock, so a teardown
    // after this point waits for the task.
    if (stop->IsSet()) return false;
    tcpUp_ = up;
    up_ = up;
    sendCtl_ = ctl;
    wg_.Add(1);
  }
  // The reader borrows the stream; the task keeps both alive until it ends.
  std::shared_ptr<net::BufferedReader> r = std::move(reader);
  core::Go("downstream", wg_, [this, stream, r, dev, stop, ctl] {
    downstream(*stream, *r, *dev, *stop, ctl);
  });
  return true;
}

void Engine::downstream(net::Conn& stream, net::BufferedReader& reader, Device& dev,
                        core::StopSignal& stop, const ControlSender& sendCtl) {
  FrameReader frames(reader);
  while (!stop.IsSet()) {
    // Set anew before every read: any frame at all proves the gateway alive.
    stream.SetReadDeadline(net::After(timings_.silence));
    const auto read = frames.Read();
    if (!frames.Packets().empty()) {
      (void)dev.WritePackets(frames.Packets());  // a lost packet is the adapter's affair
      rx_.fetch_add(frames.PayloadBytes());
    }
    if (!read) {
      if (tcpStandbyDied(stream)) return;
      core::dbgf("downstream: read: {}", read.error().text());
      onDrop("connection lost");
      return;
    }
    if (frames.Other() == nullptr) continue;
    switch (frames.Other()->type) {
      case frameDPDRequest:
        (void)sendCtl(frameDPDResponse, {});
        break;
      case frameDisconnect:
        onDrop("disconnected by server");
        return;
      default:
        break;
    }
  }
}

bool Engine::tcpStandbyDied(net::Conn& stream) {
  {
    std::lock_guard lock(mu_);
    if (!up_ || up_ == tcpUp_) return false;
    tcpUp_.reset();
  }
  stream.Close();
  return true;
}

void Engine::startUpstream(std::shared_ptr<Device> dev) {
  {
    std::lock_guard lock(mu_);
    if (devReading_) return;
    devReading_ = true;
    devWg_.Add(1);
  }
  // The task clears its own flag, so the next adapter gets a reader of its own.
  const auto stopped = [this] {
    std::lock_guard lock(mu_);
    devReading_ = false;
  };
  const bool started = core::Go("upstream", devWg_, [this, dev = std::move(dev), stopped] {
    core::ScopeExit clear(stopped);
    deviceReadLoop(*dev);
  });
  if (!started) stopped();
}

void Engine::deviceReadLoop(Device& dev) {
  FrameBatch batch;
  while (true) {
    batch.Clear();
    if (!readPackets(dev, batch)) return;  // the adapter was closed
    if (batch.Empty()) continue;
    auto active = getUplink();
    if (!active) continue;  // no transport (reconnecting): the packets are lost
    if (active->sendBatch(batch)) {
      tx_.fetch_add(batch.PayloadBytes());
      continue;
    }
    auto standby = tcpStandby();
    if (standby && standby != active) {
      // Only while the failed uplink is still the active one: a soft stop or a revert may
      // have changed it meanwhile, and a dead standby must not come back.
      if (!replaceUplink(active, standby)) continue;
      setProtocol("TCP");
      if (standby->sendBatch(batch)) {
        tx_.fetch_add(batch.PayloadBytes());
        continue;
      }
    }
    onDrop("tunnel write");
  }
}

bool Engine::readPackets(Device& dev, FrameBatch& batch) {
  auto n = dev.Read(batch.Room());
  if (!n) return false;
  if (*n >= kMinPacket) batch.Add(*n);
  // What else is already queued rides in the same write; a lone packet goes at once.
  while (!batch.Full()) {
    auto more = dev.ReadWaiting(batch.Room());
    if (!more) return false;
    if (*more == 0) break;
    if (*more >= kMinPacket) batch.Add(*more);
  }
  return true;
}

void Engine::startStats(std::shared_ptr<core::StopSignal> stop) {
  wg_.Add(1);
  core::Go("stats", wg_, [this, stop = std::move(stop)] { statsLoop(*stop); });
}

void Engine::statsLoop(core::StopSignal& stop) {
  std::uint64_t prevRx = 0, prevTx = 0;
  core::TimePoint next = std::chrono::steady_clock::now() + timings_.statsTick;
  while (!stop.WaitUntil(next)) {
    // Like a ticker: a late tick does not cause a burst of catch-up ticks.
    next += timings_.statsTick;
    if (const auto now = std::chrono::steady_clock::now(); next < now) {
      next = now + timings_.statsTick;
    }
    const std::uint64_t rx = rx_.load(), tx = tx_.load();
    std::unique_lock lock(mu_);
    snap_.RxRate = rx - prevRx;
    snap_.TxRate = tx - prevTx;
    snap_.RxBytes = rx;
    snap_.TxBytes = tx;
    snap_.SessionSecs++;
    publish(lock);
    prevRx = rx;
    prevTx = tx;
  }
}

}  // namespace hushway::engine
