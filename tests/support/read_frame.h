// One frame as a value, for tests that look at frames one by one.
#pragma once

#include "engine/cstp.h"

namespace hushway::testing {

inline core::Result<engine::Frame> ReadOneFrame(net::BufferedReader& r) {
  engine::FrameHeader header;
  engine::Frame frame;
  if (auto st = engine::readFrame(r, header, frame); !st) return std::unexpected(st.error());
  return frame;
}

}  // namespace hushway::testing
