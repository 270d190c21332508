// Runs a test at the process's descriptor limit: while a DescriptorsExhausted lives, the soft
// RLIMIT_NOFILE is the lowest free descriptor number, so no call can open a descriptor (the
// kernel hands out the lowest free one, and none at or above the limit). POSIX only.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>

namespace hushway::testing {

class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlim_t lowest = 0;
    while (::fcntl(static_cast<int>(lowest), F_GETFD) != -1) ++lowest;
    rlimit low = saved_;
    low.rlim_cur = lowest;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

}  // namespace hushway::testing
