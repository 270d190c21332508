#include "engine/cstp.h"

#include <cstring>

#include <fmt/format.h>

namespace hushway::engine {
namespace {

// Frames up to this size (a full-sized IP packet and its header) are built on the stack, so
// the data path does not allocate per frame sent.
constexpr std::size_t kStackFrame = 2048;

void putHeader(std::uint8_t* out, std::uint8_t type, std::size_t length) {
  out[0] = 'S';
  out[1] = 'T';
  out[2] = 'F';
  out[3] = 1;
  out[4] = static_cast<std::uint8_t>(length >> 8);
  out[5] = static_cast<std::uint8_t>(length & 0xff);
  out[6] = type;
  out[7] = 0;
}

}  // namespace

core::Status writeFrame(net::Conn& w, std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxFramePayload) {
    return core::Fail(fmt::format("cstp: payload too large ({})", payload.size()));
  }
  const std::size_t total = kFrameHeaderSize + payload.size();
  std::array<std::uint8_t, kStackFrame> small;
  std::vector<std::uint8_t> large;
  std::uint8_t* buf = small.data();
  if (total > small.size()) {
    large.resize(total);
    buf = large.data();
  }
  putHeader(buf, type, payload.size());
  if (!payload.empty()) std::memcpy(buf + kFrameHeaderSize, payload.data(), payload.size());
  return w.Write({buf, total});
}

core::Result<Frame> readFrame(net::BufferedReader& r, FrameHeader& header) {
  if (auto st = r.ReadFull(header); !st) return std::unexpected(st.error());
  if (header[0] != 'S' || header[1] != 'T' || header[2] != 'F') {
    return core::Fail(fmt::format("cstp: bad magic {:02x}{:02x}{:02x}{:02x}", header[0],
                                  header[1], header[2], header[3]));
  }
  Frame f;
  f.type = header[6];
  const std::size_t length = (std::size_t{header[4]} << 8) | header[5];
  if (length == 0) return f;
  f.payload.resize(length);
  if (auto st = r.ReadFull(f.payload); !st) return std::unexpected(st.error());
  return f;
}

}  // namespace hushway::engine
