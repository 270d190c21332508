// The network change watcher on Linux. Link and address notifications of both families come
// from route netlink, resume from sleep from logind's PrepareForSleep signal on the system bus.
// Each is handed to the watched listener (the engine), except changes on the listener's own
// adapter, which the session itself causes all the time.
//
// WatchNetwork may be called from any thread; the registrations are made once per process (in
// the network namespace of the first caller's thread) and kept for its life; every call makes
// its listener the watched one, so the last caller receives the notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "engine/network_listener.h"
#include "engine/network_watch.h"

namespace hushway::platform {

// One change as the kernel reported it. Index 0: not tied to one interface.
struct NetEvent {
  std::uint64_t index = 0;
  std::string reason;  // "interface" or "address"
  bool operator==(const NetEvent&) const = default;
};

// The changes in one netlink datagram: link messages give "interface", address messages
// "address"; other messages are skipped. The kernel never sends a datagram that cannot be
// split; one that cannot yields nothing.
std::vector<NetEvent> ParseNetEvents(std::span<const std::uint8_t> datagram);

// The registrations: netlink sockets and the bus match, served by one thread of its own. Each
// source that cannot be set up is logged and left out; the others stay.
class NetworkSources {
 public:
  using Callback = std::function<void(std::uint64_t index, const std::string& reason)>;
  struct Options {
    std::string busAddress;  // empty: the system bus
  };
  // Never fails as a whole: with no source at all the thread is simply not started.
  static std::unique_ptr<NetworkSources> Start(Callback callback, Options options);
  static std::unique_ptr<NetworkSources> Start(Callback callback) {
    return Start(std::move(callback), Options{});
  }
  // Stops the thread and closes what was opened (the process-wide instance is never destroyed).
  ~NetworkSources();

  NetworkSources(const NetworkSources&) = delete;
  NetworkSources& operator=(const NetworkSources&) = delete;

  // Which sources are live, for the log and for tests.
  bool links() const { return linkFd_ >= 0; }
  bool addresses() const { return addrFd_ >= 0; }
  bool resume() const { return bus_ != nullptr; }

 private:
  explicit NetworkSources(Callback callback) : callback_(std::move(callback)) {}
  void run();
  // Hands every change waiting on `fd` to the callback as `reason` when the kernel could
  // not say which interface (its queue overflowed).
  void readNetlink(int fd, const char* reason);
  bool processBus();

  Callback callback_;
  // Set up before the thread starts and closed after it ends: no lock needed.
  int linkFd_ = -1;
  int addrFd_ = -1;
  int stopFd_ = -1;
  void* bus_ = nullptr;   // sd_bus*; kept out of this header
  void* slot_ = nullptr;  // sd_bus_slot* of the signal match
  std::thread thread_;
};

// Makes `listener` the watched one and, on the first call in this process, registers the
// notifications in the calling thread's network namespace.
void WatchNetwork(std::shared_ptr<engine::NetworkListener> listener);
// The common step of every source of the process-wide watcher.
void nwNotify(std::uint64_t index, const std::string& reason);

}  // namespace hushway::platform
