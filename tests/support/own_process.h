// For tests that need a process to themselves (GTK and WebKit start once per process): when
// the test program runs other tests as well, such a test runs again alone, in a child process
// of the same program, and the child's outcome counts as the test's.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace hushway::testing {

// True when the calling test is to run its body in this process; false once it has run in a
// child (a failure there is a failure here, with the child's output). Call it first in SetUp.
inline bool RunsInOwnProcess(std::chrono::seconds limit = std::chrono::seconds(180)) {
  auto* unit = ::testing::UnitTest::GetInstance();
  if (unit->test_to_run_count() <= 1) return true;
  const ::testing::TestInfo* info = unit->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "no pipe for the test's own process";
    return false;
  }
  // Everything the child needs is made before the fork: a forked child of a threaded process
  // may only make plain system calls.
  const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  bool ended = false;  // the child closed its output: it is exiting
  while (!ended && std::chrono::steady_clock::now() < end) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) ended = true;
    if (n > 0) output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the test did not end within " << limit.count() << " s in its own process:\n"
                  << output;
    return false;
  }
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the test failed in its own process:\n" << output;
  }
  return false;
}

}  // namespace hushway::testing
