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

core::Status readFrame(net::BufferedReader& r, FrameHeader& header, Frame& frame) {
  if (auto st = r.ReadFull(header); !st) return st;
  if (header[0] != 'S' || header[1] != 'T' || header[2] != 'F') {
    return core::Fail(fmt::format("cstp: bad magic {:02x}{:02x}{:02x}{:02x}", header[0],
                                  header[1], header[2], header[3]));
  }
  frame.type = header[6];
  frame.payload.resize((std::size_t{header[4]} << 8) | header[5]);
  if (frame.payload.empty()) return {};
  return r.ReadFull(frame.payload);
}

FrameReader::FrameReader(net::BufferedReader& reader) : reader_(reader), frames_(kMaxPackets) {
  packets_.reserve(kMaxPackets);
}

core::Status FrameReader::Read() {
  packets_.clear();
  bytes_ = 0;
  other_ = nullptr;
  do {
    Frame& frame = frames_[packets_.size()];
    if (auto st = readFrame(reader_, header_, frame); !st) return st;
    if (frame.type != frameData) {
      other_ = &frame;
      return {};
    }
    if (frame.payload.empty()) continue;
    packets_.push_back(frame.payload);
    bytes_ += frame.payload.size();
  } while (packets_.size() < frames_.size() && reader_.Buffered() > 0);
  return {};
}

namespace {

// A batch stops growing near 64 KB: what the adapter hands over at once, and on the stream four
// TLS records written in one call. Fewer, larger sends measured faster on both paths.
constexpr std::size_t kBatchTarget = 65536 - 1500;

}  // namespace

FrameBatch::FrameBatch() : buf_(kBatchTarget + kFrameHeaderSize + kMaxFramePayload) {
  packets_.reserve(kMaxPackets);
}

void FrameBatch::Clear() {
  packets_.clear();
  used_ = 0;
}

std::span<std::uint8_t> FrameBatch::Room() {
  return std::span(buf_).subspan(used_ + kFrameHeaderSize, kMaxFramePayload);
}

void FrameBatch::Add(std::size_t n) {
  putHeader(buf_.data() + used_, frameData, n);
  packets_.emplace_back(used_ + kFrameHeaderSize, n);
  used_ += kFrameHeaderSize + n;
}

bool FrameBatch::Full() const {
  return used_ >= kBatchTarget || packets_.size() >= kMaxPackets;
}

std::span<const std::uint8_t> FrameBatch::Packet(std::size_t i) const {
  return std::span(buf_).subspan(packets_[i].first, packets_[i].second);
}

}  // namespace hushway::engine
