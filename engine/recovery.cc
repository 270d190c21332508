// Drop handling: what happens when a transport fails.
#include "core/log.h"
#include "engine/engine.h"

namespace hushway::engine {

void Engine::onDrop(const std::string& cause) {
  {
    std::lock_guard lock(mu_);
    // A teardown or a reconnect causes drops of its own (reads failing on closed streams).
    if (userStop_ || stopping_ || reconnecting_ || snap_.State != kConnected) return;
  }
  core::logf("drop: {}", cause);
  // RECOVERY HOOK: the reconnect loop, or giving up by the policy in force (tearing down,
  // or holding traffic with the kill switch), starts here on a task of its own. Until drop
  // recovery is built, a drop is only logged and the session stays as it is.
}

}  // namespace hushway::engine
