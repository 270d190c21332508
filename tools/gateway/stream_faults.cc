/*
 * Disturbs a client's TCP stream, either right after its first bytes or once a byte budget is
 * spent. Read and Write draw on the same budget through Take, then CutWhenSpent aborts the stream,
 * so granted bytes pass before the reset. One mutex guards the count for both directions.
 */
#include "tools/gateway/stream_faults.h"

#include <fmt/format.h>

#include <array>

namespace hushway::gateway {

void AnswerHelloAsAFilter(net::TcpConn& tcp, bool reset, core::Duration limit) {
  tcp.SetReadDeadline(net::After(limit));
  std::array<std::uint8_t, 4096> buf;
  if (!tcp.Read(buf)) return;
  if (reset) {
    tcp.Abort();
    return;
  }
  while (tcp.Read(buf)) {
  }
}

std::uint64_t ResetAfterBytes::Take(std::uint64_t want) {
  std::lock_guard lock(mu_);
  if (cut_) return 0;
  // The difference can't wrap, since passed_ never exceeds budget_: with a budget of 100 and 90
  // passed, a want of 30 gets 10.
  const std::uint64_t granted = std::min(want, budget_ - passed_);
  passed_ += granted;
  return granted;
}

void ResetAfterBytes::CutWhenSpent() {
  {
    std::lock_guard lock(mu_);
    if (cut_ || passed_ < budget_) return;
    cut_ = true;
  }
  // Only the call that set cut_ gets here, so this abort happens once.
  tcp_->Abort();
}

core::Result<std::size_t> ResetAfterBytes::Read(std::span<std::uint8_t> buf) {
  auto n = tcp_->Read(buf);
  if (!n) return n;
  const std::uint64_t granted = Take(*n);
  CutWhenSpent();
  // What went past the budget never arrived, as far as the gateway is concerned.
  if (granted < *n) return core::Fail(fmt::format("stream reset after {} bytes", budget_));
  return n;
}

core::Status ResetAfterBytes::Write(std::span<const std::uint8_t> data) {
  const std::uint64_t granted = Take(data.size());
  core::Status sent;
  if (granted > 0) sent = tcp_->Write(data.first(granted));
  CutWhenSpent();
  if (!sent) return sent;
  if (granted < data.size()) return core::Fail(fmt::format("stream reset after {} bytes", budget_));
  return {};
}

void ResetAfterBytes::Close() {
  {
    std::lock_guard lock(mu_);
    if (cut_) return;  // the destructor resets it
  }
  tcp_->Close();
}

}  // namespace hushway::gateway
