// A D-Bus daemon of the test's own on a socket in a temporary folder, whose policy lets any
// client own any name and send anything, so a test can play a system service (logind,
// resolved) over a real bus. The daemon ends with the object.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/helper_process.h"

namespace hushway::testing {

class PrivateBus {
 public:
  explicit PrivateBus(const std::string& tag = "bus") {
    dir_ = std::filesystem::temp_directory_path() /
           ("hushway-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    address_ = "unix:path=" + (dir_ / "socket").string();
    const auto conf = dir_ / "bus.conf";
    std::ofstream(conf) << "<busconfig><type>session</type><listen>" << address_
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                        << "<allow own=\"*\"/><allow send_destination=\"*\"/>"
                        << "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    const std::string arg = "--config-file=" + conf.string();
    pid_ = SpawnHelper({"dbus-daemon", arg, "--nofork", "--nopidfile"});
    for (int i = 0; i < 300 && !Listening(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ready_ = Listening();
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  // The socket file appears when the daemon binds it, a moment before it listens: only a
  // connection that goes through says the bus is up.
  bool Listening() const {
    if (pid_ <= 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir_ / "socket").string();
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return up;
  }

  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace hushway::testing
