// The datagrams a connection has received and its reader not yet taken. It is bounded by the
// memory the datagrams hold, not by their number: a peer that floods while the reader falls
// behind loses its newest datagrams, as a full socket buffer would lose them, and never makes
// the queue grow past the cap. Not locked: the connection guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace hushway::quic {

class DatagramInbox {
 public:
  // What one queued datagram costs beyond its bytes (its buffer and queue slot), so that a
  // flood of tiny datagrams is bounded as well.
  static constexpr std::size_t kOverhead = 64;
  static constexpr std::size_t kDefaultCap = 4 << 20;

  explicit DatagramInbox(std::size_t cap = kDefaultCap) : cap_(cap) {}

  // False, keeping nothing, when the datagram does not fit under the cap.
  bool Push(std::span<const uint8_t> d) {
    const std::size_t cost = d.size() + kOverhead;
    if (held_ + cost > cap_) {
      ++dropped_;
      return false;
    }
    queue_.emplace_back(d.begin(), d.end());
    held_ += cost;
    return true;
  }

  std::optional<std::vector<uint8_t>> Pop() {
    if (queue_.empty()) return std::nullopt;
    std::vector<uint8_t> d = std::move(queue_.front());
    queue_.pop_front();
    held_ -= d.size() + kOverhead;
    return d;
  }

  bool empty() const { return queue_.empty(); }
  std::size_t held() const { return held_; }  // bytes charged, overhead included
  std::uint64_t dropped() const { return dropped_; }

 private:
  const std::size_t cap_;
  std::deque<std::vector<uint8_t>> queue_;
  std::size_t held_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace hushway::quic
