// The dispatch step that every platform's network change sources share: a change goes to the
// watched listener (the engine, held weakly, so a listener that is gone receives nothing),
// except a change on the listener's own adapter, which the session causes itself all the time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/network_listener.h"

namespace hushway::engine {

class NetworkWatch {
 public:
  // `registerSources` runs once, on the first Watch call, after the listener is set.
  explicit NetworkWatch(std::function<void()> registerSources);

  // Makes `listener` the watched one; the last call wins.
  void Watch(std::shared_ptr<NetworkListener> listener);
  // `id` names the changed interface (a LUID on Windows, an index on Linux). 0 (resume, or a
  // change the system did not tie to an interface) always reaches the listener; another only
  // when it is not the listener's adapter. Called on the sources' threads.
  void Notify(std::uint64_t id, const std::string& reason);

 private:
  std::function<void()> registerSources_;
  std::once_flag registered_;
  std::mutex mu_;
  std::weak_ptr<NetworkListener> watched_;  // guarded by mu_
};

}  // namespace hushway::engine
