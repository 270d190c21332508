// Starts a helper program for a test (an X server, a bus daemon): its output goes nowhere, so it
// never holds the test runner's pipes, and it is killed when the test process ends, however it
// ends, so none outlives a crashed test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace hushway::testing {

// The child's pid, or -1. `keepFd` (when not -1) stays open in the child.
inline pid_t SpawnHelper(const std::vector<std::string>& args, int keepFd = -1) {
  // Everything the child needs is made before the fork: a forked child of a threaded process
  // may only make plain system calls.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the test ended before the line above
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace hushway::testing
