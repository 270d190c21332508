// An X server of the test's own (Xvfb, headless) on a free display number, for tests of the
// window shell. The server ends with the object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/helper_process.h"

namespace hushway::testing {

class Xvfb {
 public:
  // The server picks a free display itself and names it on a pipe once it accepts clients, so
  // tests running side by side never share one.
  Xvfb() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = SpawnHelper({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0",
                        "1280x800x24", "-nolisten", "tcp"},
                       ready[1]);
    ::close(ready[1]);
    std::string number;
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && ::poll(&p, 1, 10'000) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
    ::close(ready[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace hushway::testing
