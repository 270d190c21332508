#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/task.h"
#include "core/wait_group.h"

namespace hushway::core {
namespace {

// A counted task that never got a thread must give its count back, or the next Wait (a
// session teardown) hangs for good.
// Runs in the child: leaves no address space for a thread stack, so the system really
// refuses the thread, then waits for the task's count.
[[noreturn]] void StarveAndWait() {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t used = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  const rlimit room{used + (2u << 20), used + (2u << 20)};
  ::setrlimit(RLIMIT_AS, &room);
  WaitGroup tasks;
  tasks.Add(1);
  const bool started = Go("starved", tasks, [] {});
  ::alarm(10);  // a Wait that hangs ends the child with a signal
  tasks.Wait();
  ::_exit(started ? 3 : 0);
}

TEST(Go, ATaskThatGetsNoThreadReleasesItsCount) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StarveAndWait(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hushway::core
