#include "core/clock.h"

#include <thread>

namespace hushway::core {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(TimePoint deadline, Waitable* event) override {
    if (event != nullptr) return event->WaitUntil(deadline);
    std::this_thread::sleep_until(deadline);
    return false;
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace hushway::core
