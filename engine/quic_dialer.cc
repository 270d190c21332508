// The datagram path's connection on the browser-shaped QUIC client of engine/quic.
#include <fmt/format.h>

#include "engine/dialer.h"
#include "engine/net/udp_socket.h"
#include "engine/quic/quic_connection.h"
#include "engine/quic_attempt.h"

namespace hushway::engine {
namespace {

// Both directions: bursts of datagrams must not be lost in the socket.
constexpr int kUdpBuffer = 8 << 20;

class browserQuicConn final : public quicConn {
 public:
  browserQuicConn(std::unique_ptr<quic::QuicConnection> conn, core::Duration sendLimit)
      : conn_(std::move(conn)), sendLimit_(sendLimit) {}

  void CloseWithError(std::uint64_t code, const std::string& reason) override {
    conn_->CloseWithError(code, reason);
  }
  core::Status ReceiveDatagrams(std::vector<std::vector<std::uint8_t>>& into,
                                net::Deadline deadline) override {
    return conn_->ReceiveDatagrams(into, deadline);
  }
  core::Status SendDatagram(std::span<const std::uint8_t> datagram) override {
    return conn_->SendDatagram(datagram, net::After(sendLimit_));
  }
  core::Status SendDatagrams(std::span<const std::span<const std::uint8_t>> datagrams) override {
    return conn_->SendDatagrams(datagrams, net::After(sendLimit_));
  }
  core::Result<std::unique_ptr<net::Conn>> OpenStream(net::Deadline deadline) override {
    auto s = conn_->OpenBidiStream(deadline);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<net::Conn>(std::move(*s));
  }
  std::size_t MaxDatagramSize() override { return conn_->MaxDatagramSize(); }
  std::uint64_t DatagramsAcked() override { return conn_->DatagramsAcked(); }

 private:
  const std::unique_ptr<quic::QuicConnection> conn_;
  const core::Duration sendLimit_;
};

// A pin takes precedence: when one is set, tls.Insecure is not read and the policy carries only
// the pin check.
quic::CertificatePolicy PolicyFor(const Config& tls) {
  if (!tls.PinSHA256.empty()) {
    // The pin is captured by value because the check runs during the dial, after this function has
    // returned.
    return {.pin_check = [pin = tls.PinSHA256](std::span<const std::uint8_t> leaf) {
      return verifyPin({{leaf.begin(), leaf.end()}}, pin);
    }};
  }
  quic::CertificatePolicy policy;
  policy.insecure = tls.Insecure;
  return policy;
}

}  // namespace

// The returned function keeps its own copy of sendLimit and passes it to each connection it opens.
// A failed socket or dial is returned as the error.
QuicDialer browserQuicDialer(core::Duration sendLimit) {
  return [sendLimit](const QuicDialRequest& req) -> core::Result<std::shared_ptr<quicConn>> {
    // Open runs the socket protection step before the bind.
    auto socket = net::UdpSocket::Open(req.gateway.ip);
    if (!socket) return std::unexpected(socket.error());
    (void)(*socket)->SetBufferSizes(kUdpBuffer);
    quic::QuicSettings settings{.profile = req.profile,
                                .server_name = req.serverName,
                                .alpn = req.alpn,
                                .certificates = PolicyFor(req.tls),
                                .idle_timeout = req.idleTimeout,
                                .keep_alive = req.keepAlive};
    // The socket's ownership moves into the dial, so it must not be used here afterwards.
    auto conn = quic::QuicConnection::Dial(std::move(*socket), req.gateway, std::move(settings),
                                           net::After(req.limit));
    if (!conn) return std::unexpected(conn.error());
    return std::make_shared<browserQuicConn>(std::move(*conn), sendLimit);
  };
}

}  // namespace hushway::engine
