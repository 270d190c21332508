// A read buffer over a stream (64 KiB by default), so that small frames and header lines do
// not cost one system call each. Whatever it has read ahead stays available to the next
// reader of the same session, which is why it is handed on from login to the packet pump.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/net/conn.h"

namespace hushway::net {

inline constexpr std::size_t kReaderSize = 65536;

class BufferedReader {
 public:
  // Borrows `conn`, which must outlive the reader.
  explicit BufferedReader(Conn& conn, std::size_t size = kReaderSize);

  // Reads what is buffered, or fills the buffer once (large reads bypass it).
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // Reads exactly buf.size() bytes; a stream that ends early gives kEndOfStream.
  core::Status ReadFull(std::span<std::uint8_t> buf);
  // Reads up to and including '\n'. A line longer than the buffer fails with
  // "line too long" rather than growing without bound; a line cut off by the end of the
  // stream fails with the stream's error.
  core::Result<std::string> ReadLine();
  std::size_t Buffered() const { return end_ - start_; }

 private:
  core::Status Fill();

  Conn* conn_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace hushway::net
