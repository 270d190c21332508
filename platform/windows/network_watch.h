// The network change watcher's dispatch, shared by its three Windows sources (interface
// changes, unicast address changes, resume from sleep; network_sources_win.h): each change
// goes to the watched listener (the engine), except changes on the listener's own adapter,
// which the session itself causes all the time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/network_listener.h"

namespace hushway::platform::windows {

// Power events that mean the machine woke up: PBT_APMRESUMEAUTOMATIC (18) and
// PBT_APMRESUMESUSPEND (7). Suspend and the rest are not network changes.
bool IsResumeEvent(std::uint32_t eventType);

class NetworkWatch {
 public:
  // `registerSources` runs once, on the first Watch call, after the listener is set.
  explicit NetworkWatch(std::function<void()> registerSources);

  // Makes `listener` (held weakly) the watched one; the last call wins.
  void Watch(std::shared_ptr<engine::NetworkListener> listener);
  // LUID 0 (resume, or a row Windows did not supply) always reaches the listener; another
  // LUID only when it is not the listener's adapter. Called on Windows' threads.
  void Notify(std::uint64_t luid, const std::string& reason);

 private:
  std::function<void()> registerSources_;
  std::once_flag registered_;
  std::mutex mu_;
  std::weak_ptr<engine::NetworkListener> watched_;  // guarded by mu_
};

}  // namespace hushway::platform::windows
