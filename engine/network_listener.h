// What the network watcher of the platform layer needs from the engine: whether a changed
// interface is the session's own adapter, and the report of a change. The watcher calls these
// from its own threads; both return at once.
#pragma once

#include <cstdint>
#include <string>

namespace hushway::engine {

class NetworkListener {
 public:
  virtual ~NetworkListener() = default;
  // True when the engine's adapter reports this identifier (Device LUID; on Linux the
  // interface index).
  virtual bool OwnsInterface(std::uint64_t luid) = 0;
  // A change outside the adapter: "interface", "address" or "resume".
  virtual void NetworkChanged(const std::string& reason) = 0;
};

}  // namespace hushway::engine
