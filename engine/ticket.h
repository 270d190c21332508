// A state's claim on the outcome of work it started. The work runs on a task of its own and
// hands its outcome to the lifecycle with the ticket; once the state has let go of the work
// (it was left, or it replaced the work), the ticket is void and the outcome goes to the
// work's leftover handler instead of to any state. So a late outcome can never act on a state
// or a session it does not belong to, and nothing has to compare counters or identities to
// find that out.
//
// Read and written on the lifecycle's own task only.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace hushway::engine {

class Ticket {
 public:
  bool live() const { return live_; }
  // Also runs what was registered with OnVoid (a timer's cancel, say), once.
  void Void() {
    live_ = false;
    for (auto& f : std::exchange(onVoid_, {})) f();
  }
  // Runs `f` when the ticket is voided, or at once when it is void already.
  void OnVoid(std::function<void()> f) {
    if (!live_) return f();
    onVoid_.push_back(std::move(f));
  }

 private:
  bool live_ = true;
  std::vector<std::function<void()>> onVoid_;
};

using TicketPtr = std::shared_ptr<Ticket>;

inline TicketPtr NewTicket() { return std::make_shared<Ticket>(); }

// Voids the ticket held in `t`, if any, and lets go of it.
inline void Release(TicketPtr& t) {
  if (t) t->Void();
  t.reset();
}

}  // namespace hushway::engine
