// A Secret Service of the test's own: gnome-keyring on a private D-Bus session bus, with its
// keyrings in a temporary home, the login keyring made and unlocked at start. Both daemons
// end with the object. Point DBUS_SESSION_BUS_ADDRESS at address() (in the process that talks
// to it) to use it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <systemd/sd-bus.h>

#include "tests/support/private_bus.h"

namespace hushway::testing {

class KeyringSession {
 public:
  explicit KeyringSession(const std::string& tag = "keyring") : bus_(tag) {
    home_ = std::filesystem::temp_directory_path() /
            ("hushway-" + tag + "-home-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    int in[2];
    if (!bus_.ok() || ::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
      ::setenv("HOME", home_.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
               "--components=secrets", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    // The login keyring's password; it is made with it and left unlocked.
    (void)!::write(in[1], "test\n", 5);
    ::close(in[1]);
    for (int i = 0; i < 500 && !ready_; ++i) {
      ready_ = HasSecretService();
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~KeyringSession() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  bool ok() const { return ready_; }
  const std::string& address() const { return bus_.address(); }

  // Locks the login keyring, as the desktop does when the screen locks.
  bool LockLogin() const {
    return Call([](sd_bus* bus, sd_bus_message** reply) {
      return sd_bus_call_method(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                "org.freedesktop.Secret.Service", "Lock", nullptr, reply, "ao", 1,
                                "/org/freedesktop/secrets/collection/login");
    });
  }
  // Makes the session keyring (in memory, never locked) the default one, where new items go.
  bool DefaultToSessionKeyring() const {
    return Call([](sd_bus* bus, sd_bus_message** reply) {
      return sd_bus_call_method(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                "org.freedesktop.Secret.Service", "SetAlias", nullptr, reply,
                                "so", "default", "/org/freedesktop/secrets/collection/session");
    });
  }
  // How many items, locked or not, carry the attribute `key` = `value`; -1 when the service
  // cannot say.
  int Items(const char* key, const char* value) const {
    int count = -1;
    Call([&](sd_bus* bus, sd_bus_message** reply) {
      int r = sd_bus_call_method(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                 "org.freedesktop.Secret.Service", "SearchItems", nullptr, reply,
                                 "a{ss}", 1, key, value);
      if (r < 0) return r;
      count = 0;
      for (int list = 0; list < 2 && r >= 0; ++list) {
        r = sd_bus_message_enter_container(*reply, 'a', "o");
        const char* path = nullptr;
        while (r >= 0 && (r = sd_bus_message_read(*reply, "o", &path)) > 0) ++count;
        if (r >= 0) r = sd_bus_message_exit_container(*reply);
      }
      return r;
    });
    return count;
  }

 private:
  // Runs one call on a connection of its own to the keyring's bus; true when it succeeded.
  template <typename F>
  bool Call(F&& call) const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    sd_bus_message* reply = nullptr;
    const bool ok = sd_bus_set_address(bus, bus_.address().c_str()) >= 0 &&
                    sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                    call(bus, &reply) >= 0;
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return ok;
  }

  bool HasSecretService() const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    int has = 0;
    if (sd_bus_set_address(bus, bus_.address().c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0) {
      sd_bus_message* reply = nullptr;
      if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                             "org.freedesktop.secrets") >= 0) {
        sd_bus_message_read(reply, "b", &has);
        sd_bus_message_unref(reply);
      }
    }
    sd_bus_flush_close_unref(bus);
    return has != 0;
  }

  PrivateBus bus_;
  std::filesystem::path home_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace hushway::testing
