// An in-memory connected pair of streams for tests: what one end writes the other reads.
// Each direction buffers up to `capacity` bytes; a writer waits for room beyond that, so a
// reader that never reads eventually blocks its peer, as a real socket would.
#pragma once

#include <memory>
#include <utility>

#include "engine/net/conn.h"

namespace hushway::net {

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe(std::size_t capacity = 65536);

}  // namespace hushway::net
