// What a filter on the path does to a gateway's TCP streams, played by the gateway itself so
// that the client's connection check can be tested against each: holding a stream after its
// hello, resetting it after its hello, and resetting it once a number of bytes have passed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "engine/net/tcp_conn.h"

namespace hushway::gateway {

// Reads the first bytes the client sends (its TLS hello), then resets the stream when `reset`
// is set; otherwise never answers and keeps reading until the client gives up or `limit`
// passes. The reset goes out when the caller drops the stream.
void AnswerHelloAsAFilter(net::TcpConn& tcp, bool reset, core::Duration limit);

// A TCP stream that is reset once `budget` bytes have passed it, both directions counted: the
// write that would go past it sends only what is left, then the stream is cut. Reads and
// writes after the cut fail; the reset goes out when the stream is destroyed, and Close then
// sends no orderly end.
class ResetAfterBytes final : public net::Conn {
 public:
  ResetAfterBytes(std::unique_ptr<net::TcpConn> tcp, std::uint64_t budget)
      : tcp_(std::move(tcp)), budget_(budget) {}

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  core::Status Write(std::span<const std::uint8_t> data) override;
  void SetReadDeadline(net::Deadline d) override { tcp_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { tcp_->SetWriteDeadline(d); }
  void Close() override;
  std::optional<net::SocketAddr> RemoteAddr() const override { return tcp_->RemoteAddr(); }

 private:
  // Takes up to `want` bytes of what is left of the budget (nothing after the cut).
  std::uint64_t Take(std::uint64_t want);
  // Cuts the stream once the budget is spent, after the bytes that spent it went through.
  void CutWhenSpent();

  const std::unique_ptr<net::TcpConn> tcp_;
  const std::uint64_t budget_;
  std::mutex mu_;
  std::uint64_t passed_ = 0;  // guarded by mu_
  bool cut_ = false;          // guarded by mu_
};

}  // namespace hushway::gateway
