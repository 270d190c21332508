// Log lines about clients the control server turns away or cannot serve, at most a fixed
// number a minute: anyone on the computer may knock on the control endpoint, and no one may
// fill the service's disk that way. The first line written after lines were left out says how
// many.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/clock.h"

namespace hushway::tunnelrpc {

inline constexpr int kRefusalLinesPerMinute = 20;

class RefusalLog {
 public:
  // `clock` must outlive the log.
  explicit RefusalLog(core::Clock& clock = core::SystemClock(),
                      int perMinute = kRefusalLinesPerMinute);

  void Write(std::string_view line);

 private:
  core::Clock& clock_;
  const int perMinute_;
  std::mutex mu_;
  core::TimePoint windowStart_{};  // guarded by mu_
  int written_ = 0;                // guarded by mu_: lines in this window
  std::uint64_t leftOut_ = 0;      // guarded by mu_: since the last line written
};

}  // namespace hushway::tunnelrpc
