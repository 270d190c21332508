#include "tunnelrpc/refusal_log.h"

#include "core/log.h"

namespace hushway::tunnelrpc {

RefusalLog::RefusalLog(core::Clock& clock, int perMinute)
    : clock_(clock), perMinute_(perMinute), windowStart_(clock.Now()) {}

void RefusalLog::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  const core::TimePoint now = clock_.Now();
  if (now - windowStart_ >= std::chrono::minutes(1)) {
    windowStart_ = now;
    written_ = 0;
  }
  if (written_ >= perMinute_) {
    ++leftOut_;
    return;
  }
  ++written_;
  if (leftOut_ > 0) {
    core::logf("{} ({} similar lines left out)", line, leftOut_);
    leftOut_ = 0;
  } else {
    core::logf("{}", line);
  }
}

}  // namespace hushway::tunnelrpc
