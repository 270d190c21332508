#include "engine/net/staggered_race.h"

namespace hushway::net {

bool AttemptStop::Stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

void AttemptStop::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (interrupt_) interrupt_();
}

AttemptStop::Hook::Hook(AttemptStop& stop, std::function<void()> interrupt) : stop_(stop) {
  std::lock_guard lock(stop_.mu_);
  if (stop_.stopped_) {
    interrupt();
    return;
  }
  stop_.interrupt_ = std::move(interrupt);
}

AttemptStop::Hook::~Hook() {
  std::lock_guard lock(stop_.mu_);
  stop_.interrupt_ = nullptr;
}

namespace internal {

core::Error RaceFailure(const std::vector<core::Error>& failures) {
  if (failures.size() == 1) return failures.front();
  std::string text;
  for (const core::Error& e : failures) text += (text.empty() ? "" : "; ") + e.text();
  return core::Error(text, failures.front().kind());
}

}  // namespace internal
}  // namespace hushway::net
