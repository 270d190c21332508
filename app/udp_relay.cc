#include "app/udp_relay.h"

namespace hushway::app {

core::Result<std::unique_ptr<UdpRelay>> UdpRelay::Start(const net::SocketAddr& server) {
  const core::IPAddr loopback = *core::IPAddr::Parse(server.ip.Is4() ? "127.0.0.1" : "::1");
  auto front = net::UdpSocket::Open(loopback);
  if (!front) return core::Fail(front.error());
  auto back = net::UdpSocket::Open(server.ip);
  if (!back) return core::Fail(back.error());
  std::unique_ptr<UdpRelay> r(new UdpRelay(server, std::move(*front), std::move(*back)));
  r->address_ = {loopback, r->front_->LocalAddr().port};
  r->up_ = std::thread([p = r.get()] { p->Up(); });
  r->down_ = std::thread([p = r.get()] { p->Down(); });
  return r;
}

void UdpRelay::Stop() {
  front_->Close();
  back_->Close();
  if (up_.joinable()) up_.join();
  if (down_.joinable()) down_.join();
}

std::vector<std::vector<std::uint8_t>> UdpRelay::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void UdpRelay::Up() {
  std::vector<std::uint8_t> buf(65536);
  while (true) {
    net::SocketAddr from;
    auto n = front_->RecvFrom(buf, from, net::kNoDeadline);
    if (!n) return;
    {
      std::lock_guard lock(mu_);
      client_ = from;
      sent_.emplace_back(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    (void)back_->SendTo(std::span(buf).first(*n), server_);
  }
}

void UdpRelay::Down() {
  std::vector<std::uint8_t> buf(65536);
  while (true) {
    net::SocketAddr from;
    auto n = back_->RecvFrom(buf, from, net::kNoDeadline);
    if (!n) return;
    if (from != server_) continue;
    received_.fetch_add(1);
    std::optional<net::SocketAddr> to;
    {
      std::lock_guard lock(mu_);
      to = client_;
    }
    if (to) (void)front_->SendTo(std::span(buf).first(*n), *to);
  }
}

}  // namespace hushway::app
