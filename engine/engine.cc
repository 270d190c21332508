/*
 * Keeps the engine's shared state behind mu_ and turns changes to it into snapshots for the
 * observer. Setters that publish take a unique_lock, edit snap_ and pass the held lock to publish,
 * which copies, unlocks and calls out; the others just store under a lock_guard. Getters return
 * copies or shared pointers, so a result stays usable once the lock is released. Destruction
 * drains the task groups before any field goes.
 */
#include "engine/engine.h"

#include <utility>

#include "core/log.h"

namespace hushway::engine {

void SetDebug(bool on) { core::SetDebug(on); }

Engine::Engine(std::unique_ptr<Dialer> dialer, Config cfg, PumpTimings timings,
               Platform platform)
    : cfg_(std::move(cfg)),
      dialer_(std::move(dialer)),
      timings_(timings),
      platform_(std::move(platform)) {}

Engine::~Engine() {
  // The tasks hold `this`; they must be gone before the fields are.
  wg_.Wait();
  devWg_.Wait();
  // A reconnect loop in its backoff and a pending debounce would outlive us otherwise.
  std::shared_ptr<core::SignalQueue> wake;
  std::shared_ptr<core::OneShotTimer> kick;
  {
    std::lock_guard lock(mu_);
    userStop_ = true;
    ++gen_;
    wake = wake_;
    kick = std::exchange(netKick_, nullptr);
  }
  if (wake) wake->TryPut();
  // A successful Cancel means the timer's callback will not run, so the count it holds in tasks_
  // is given back here; otherwise the Wait below would never return.
  if (kick && kick->Cancel()) tasks_.Done();
  tasks_.Wait();
  // Again: a reconnect that was attaching may have started transport tasks.
  wg_.Wait();
  devWg_.Wait();
}

// Needs mu_ held through `lock` and returns with it released, so a caller must not touch guarded
// fields afterwards.
void Engine::publish(std::unique_lock<std::mutex>& lock) {
  engine::Snapshot copy = snap_;
  Observer observer = onUpd_;
  // Outside the lock: the observer may call back into the engine.
  lock.unlock();
  if (observer) observer(copy);
}

engine::Snapshot Engine::Snapshot() {
  std::lock_guard lock(mu_);
  return snap_;
}

void Engine::SetOnUpdate(Observer observer) {
  std::lock_guard lock(mu_);
  onUpd_ = std::move(observer);
}

void Engine::SetTier(const std::string& tier) {
  std::unique_lock lock(mu_);
  snap_.Tier = tier;
  publish(lock);
}

void Engine::SetPolicy(bool reconnect, core::Duration budget, bool killSwitch) {
  std::lock_guard lock(mu_);
  reconnectOn_ = reconnect;
  reconnectMax_ = budget;
  killSwitchOn_ = killSwitch;
}

void Engine::setStateReason(const std::string& state, const std::string& error,
                            const std::string& reason) {
  std::unique_lock lock(mu_);
  snap_.State = state;
  snap_.Error = error;
  snap_.Reason = reason;
  publish(lock);
}

void Engine::emit() {
  std::unique_lock lock(mu_);
  publish(lock);
}

void Engine::setProtocol(const std::string& protocol) {
  std::unique_lock lock(mu_);
  snap_.Protocol = protocol;
  publish(lock);
}

void Engine::setBlocking(bool blocking) {
  std::lock_guard lock(mu_);
  snap_.Blocking = blocking;
}

void Engine::setUplink(std::shared_ptr<uplink> u) {
  std::lock_guard lock(mu_);
  up_ = std::move(u);
}

// Compare and set under one lock: if up_ went from A to null while the caller was handling A's
// failure, null differs from A, `next` is dropped and the null stays.
bool Engine::replaceUplink(const std::shared_ptr<uplink>& failed, std::shared_ptr<uplink> next) {
  std::lock_guard lock(mu_);
  if (up_ != failed) return false;
  up_ = std::move(next);
  return true;
}

std::shared_ptr<uplink> Engine::getUplink() {
  std::lock_guard lock(mu_);
  return up_;
}

std::shared_ptr<uplink> Engine::tcpStandby() {
  std::lock_guard lock(mu_);
  return tcpUp_;
}

std::string Engine::getLastToken() {
  std::lock_guard lock(mu_);
  return lastToken_;
}

connCreds Engine::getCreds() {
  std::lock_guard lock(mu_);
  return cr_;
}

}  // namespace hushway::engine
