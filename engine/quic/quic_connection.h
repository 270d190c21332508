// A QUIC version 1 client connection over a UDP socket, with the browser-shaped handshake of
// TlsClient and ngtcp2 for the transport: streams, DATAGRAM frames, loss recovery, idle
// time-out and keep-alive.
//
// Two threads of its own drive ngtcp2: a reader that feeds every datagram from the peer into
// it, and a timer that handles its expiries. Callers' threads have ngtcp2 write their packets
// themselves, and a third thread of its own encrypts every packet and puts it on the socket
// (PacketSender). All of them take the one lock around the ngtcp2 connection only while they
// use it, never while waiting, encrypting or sending, so one thread can send datagrams while
// another receives them and a third reads the stream. Received datagrams wait under a lock of
// their own.
//
// Not supported: connection migration, 0-RTT, server-initiated streams (their data is thrown
// away), more than one path.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/net/conn.h"
#include "engine/net/udp_socket.h"
#include "engine/quic/certificate_check.h"
#include "engine/quic/profile.h"

namespace hushway::quic {

struct QuicSettings {
  const Profile* profile = nullptr;  // required; its family should match the remote's
  std::string server_name;           // sent (unless an IP literal) and verified
  std::vector<std::string> alpn = {"h3"};
  CertificatePolicy certificates;
  core::Duration idle_timeout = std::chrono::seconds(30);
  core::Duration keep_alive = std::chrono::seconds(15);
};

struct HandshakeInfo {
  std::string alpn;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;
  bool hello_retried = false;
};

class QuicStream;

class QuicConnection {
 public:
  // Runs the handshake with `remote` over `socket` (which the connection owns from here on and
  // closes) and fails when it has not completed by `deadline`.
  static core::Result<std::unique_ptr<QuicConnection>> Dial(std::unique_ptr<net::UdpSocket> socket,
                                                            const net::SocketAddr& remote,
                                                            QuicSettings settings,
                                                            net::Deadline deadline);
  // Closes the connection (code 0) if still open and joins the threads. Streams must go first.
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // A new bidirectional stream; waits while the peer's stream limit is reached.
  core::Result<std::unique_ptr<QuicStream>> OpenBidiStream(net::Deadline deadline);

  // One DATAGRAM frame; waits while the congestion window is full. Fails for a datagram larger
  // than MaxDatagramSize().
  core::Status SendDatagram(std::span<const uint8_t> datagram,
                            net::Deadline deadline = net::kNoDeadline);
  // Several, in order, as one DATAGRAM frame each; packets of equal size leave in one system
  // call where the system segments them. Fails, sending none, when one is too large.
  core::Status SendDatagrams(std::span<const std::span<const uint8_t>> datagrams,
                             net::Deadline deadline = net::kNoDeadline);
  // The next datagram from the peer; TimeoutError when `deadline` passes first.
  core::Result<std::vector<uint8_t>> ReceiveDatagram(net::Deadline deadline);
  // Every datagram waiting, appended to `into`, after waiting for one as ReceiveDatagram does.
  core::Status ReceiveDatagrams(std::vector<std::vector<uint8_t>>& into, net::Deadline deadline);
  // The largest datagram that fits one packet and the peer's limit.
  std::size_t MaxDatagramSize();
  // Datagrams the peer has acknowledged so far: that the path carries what we send, even
  // when nothing comes back.
  uint64_t DatagramsAcked() const;

  // Sends CONNECTION_CLOSE with an application error and stops. Later calls fail with
  // ClosedError (or the error that closed the connection first).
  void CloseWithError(uint64_t code, std::string_view reason);

  HandshakeInfo info() const;
  net::SocketAddr remote() const;

  class Impl;

 private:
  explicit QuicConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One bidirectional stream as a byte stream with deadlines. Close ends the sending side (FIN)
// and stops reading. Borrows its connection, which must outlive it.
class QuicStream final : public net::Conn {
 public:
  QuicStream(QuicConnection::Impl* conn, int64_t id) : conn_(conn), id_(id) {}
  ~QuicStream() override;

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  core::Status Write(std::span<const std::uint8_t> data) override;
  void SetReadDeadline(net::Deadline d) override;
  void SetWriteDeadline(net::Deadline d) override;
  void Close() override;
  std::optional<net::SocketAddr> RemoteAddr() const override;

  int64_t id() const { return id_; }

 private:
  QuicConnection::Impl* conn_;
  int64_t id_;
};

}  // namespace hushway::quic
