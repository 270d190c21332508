#include "engine/network_debounce.h"

#include "core/task.h"
#include "engine/lifecycle.h"

namespace hushway::engine {

NetworkDebounce::~NetworkDebounce() {
  std::shared_ptr<core::StopSignal> pending;
  {
    std::lock_guard lock(mu_);
    pending = pending_;
  }
  if (pending) pending->Signal();
  task_.Wait();
}

void NetworkDebounce::Kick(const std::string& reason) {
  std::lock_guard lock(mu_);
  if (pending_) return;  // one action is pending already; it keeps its own reason
  auto cancel = std::make_shared<core::StopSignal>();
  pending_ = cancel;
  const RecoveryOptions recovery = lc_.Recovery();
  core::Clock& clock = recovery.clock != nullptr ? *recovery.clock : core::SystemClock();
  const core::TimePoint deadline = clock.Now() + recovery.debounce;
  task_.Add(1);
  core::Go("network change", task_, [this, &clock, deadline, cancel, reason] {
    if (clock.WaitUntil(deadline, cancel.get())) return;
    {
      std::lock_guard lock(mu_);
      pending_.reset();
    }
    lc_.Post(NetworkChangeCmd{reason});
  });
}

}  // namespace hushway::engine
