// The accepting side of a stream transport (a Unix socket, a named pipe), as the control
// server sees it.
#pragma once

#include <memory>

#include "core/error.h"
#include "engine/net/conn.h"

namespace hushway::net {

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a connection arrives. After Close, fails with kind kClosed.
  virtual core::Result<std::unique_ptr<Conn>> Accept() = 0;
  // Safe from any thread; wakes a blocked Accept.
  virtual void Close() = 0;
};

}  // namespace hushway::net
