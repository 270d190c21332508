// The namespace lab of scripts/netns.sh for C++ tests that run as root: a client, a gateway
// and an outside namespace (addresses in the script's header). NetnsLab creates the lab in its
// constructor and removes it in its destructor, so a failing test still tears it down; an
// earlier lab of the same prefix (left by a killed run) is removed before the new one is made.
// Code runs inside a namespace on a thread of its own (setns affects only that thread).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#ifndef HUSHWAY_SOURCE_DIR
#error "HUSHWAY_SOURCE_DIR must name the source tree so the lab script can be found"
#endif

namespace hushway::testing {

inline bool RunningAsRoot() { return ::geteuid() == 0; }

// Enters the named namespace on the calling thread; false when that fails.
inline bool EnterNetns(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

class NetnsLab {
 public:
  // `tag` keeps labs of different tests in one process apart; the process id keeps
  // concurrently running test processes apart.
  explicit NetnsLab(const std::string& tag = "")
      : prefix_("hw" + std::to_string(::getpid()) + tag) {
    ok_ = Script("up") == 0;
  }
  ~NetnsLab() { Script("down"); }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  bool ok() const { return ok_; }
  std::string client() const { return prefix_ + "-c"; }
  std::string gateway() const { return prefix_ + "-g"; }
  std::string outside() const { return prefix_ + "-o"; }

  // What programs started with `ip netns exec` in the client namespace read as /etc/hosts
  // (setns alone changes no file, so this process's own lookups are not affected). The lab's
  // script removes the file with the namespaces.
  void SetClientHosts(const std::string& text) const {
    const std::filesystem::path dir = std::filesystem::path("/etc/netns") / client();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "hosts") << text;
  }

  // Runs `fn` inside namespace `ns` and waits for it. Throws when the namespace cannot be
  // entered, so a broken lab fails loudly instead of testing the host.
  static void RunIn(const std::string& ns, const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
      entered = EnterNetns(ns);
      if (entered) fn();
    });
    t.join();
    if (!entered) throw std::runtime_error("cannot enter network namespace " + ns);
  }

 private:
  int Script(const char* cmd) const {
    const std::string line = std::string("bash ") + HUSHWAY_SOURCE_DIR + "/scripts/netns.sh " +
                             cmd + " " + prefix_ + " >/dev/null 2>&1";
    return std::system(line.c_str());
  }

  std::string prefix_;
  bool ok_ = false;
};

}  // namespace hushway::testing
