/*
 * Bytes from the connection land at end_ in one fixed-size buffer and are handed out from start_,
 * so [start_, end_) is the unread part. ReadFull loops over Read and ReadLine scans the same
 * buffer, so calls can be mixed without losing bytes.
 */
#include "engine/net/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace hushway::net {

BufferedReader::BufferedReader(Conn& conn, std::size_t size) : conn_(&conn), buf_(size) {}

core::Status BufferedReader::Fill() {
  if (start_ > 0) {
    // The two ranges can overlap, which memcpy does not allow.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = conn_->Read(std::span(buf_).subspan(end_));
  if (!n) return std::unexpected(n.error());
  end_ += *n;
  return {};
}

core::Result<std::size_t> BufferedReader::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  if (Buffered() == 0) {
    if (buf.size() >= buf_.size()) return conn_->Read(buf);
    start_ = end_ = 0;
    if (auto ok = Fill(); !ok) return std::unexpected(ok.error());
  }
  const std::size_t n = std::min(buf.size(), Buffered());
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

core::Status BufferedReader::ReadFull(std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = Read(buf);
    if (!n) return std::unexpected(n.error());
    buf = buf.subspan(*n);
  }
  return {};
}

core::Result<std::string> BufferedReader::ReadLine() {
  std::size_t scanned = 0;
  while (true) {
    const auto* begin = buf_.data() + start_;
    const auto* nl = static_cast<const std::uint8_t*>(
        std::memchr(begin + scanned, '\n', Buffered() - scanned));
    if (nl != nullptr) {
      std::string line(reinterpret_cast<const char*>(begin), nl + 1 - begin);
      start_ += line.size();
      return line;
    }
    // Counted from start_, so it stays right when Fill moves the data, and no byte is searched
    // twice.
    scanned = Buffered();
    // Must come before Fill, which would have no room left to read into.
    if (Buffered() == buf_.size()) return core::Fail("line too long");
    if (auto ok = Fill(); !ok) return std::unexpected(ok.error());
  }
}

}  // namespace hushway::net
