// A TLS stream over a connected TCP stream (OpenSSL), and the client handshake that sends
// the gateway hello: the fixed suites, groups, signature algorithms and extensions of an
// AnyConnect client for Windows, with no server name in the clear.
//
// Threads: one thread may Read while another Writes; Close and the deadline setters may be
// called from any thread. The OpenSSL object is touched only under mu_, and mu_ is never held
// while waiting for the socket, so a blocked Read does not hold up a Write. Two concurrent
// Writes (or two Reads) are not supported: callers serialise their writers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/net/conn.h"
#include "engine/net/tcp_conn.h"

struct ssl_st;
struct ssl_ctx_st;

namespace hushway::net {

struct TlsSocketIo;  // the socket side of the OpenSSL object, see tls_conn.cc
class AttemptStop;   // staggered_race.h

struct TlsClientOptions {
  // The name (host name or IP literal) the certificate is verified for. It is never sent.
  std::string server_name;
  // False skips the chain and name check; the caller then decides (a pin, or nothing).
  bool verify = true;
  // When set, receives every byte written to the socket during the handshake (the
  // ClientHello first), also when the handshake fails. Filled by the handshaking thread.
  std::vector<std::uint8_t>* sent_during_handshake = nullptr;
  // When set, stopping it closes the stream and so ends the handshake at once (a race that
  // another attempt has won).
  AttemptStop* stop = nullptr;
};

class TlsConn final : public Conn {
 public:
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  core::Status Write(std::span<const std::uint8_t> data) override;
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;
  // Sends close_notify when the socket takes it at once, then shuts the TCP stream down.
  void Close() override;
  std::optional<SocketAddr> RemoteAddr() const override { return tcp_->RemoteAddr(); }

  // The peer's certificate chain as sent, leaf first, DER.
  std::vector<std::vector<std::uint8_t>> PeerCertificates() const;
  std::uint16_t Version() const;  // 0x0303 for TLS 1.2, 0x0304 for TLS 1.3
  std::string CipherName() const;
  std::string Alpn() const;

 private:
  friend core::Result<std::unique_ptr<TlsConn>> TlsClient(std::unique_ptr<TcpConn>,
                                                          const TlsClientOptions&, Deadline);
  friend core::Result<std::unique_ptr<TlsConn>> TlsServer(std::unique_ptr<TcpConn>,
                                                          ssl_ctx_st*, Deadline);
  TlsConn(std::unique_ptr<TcpConn> tcp, ssl_st* ssl, std::unique_ptr<TlsSocketIo> io);

  core::Status Handshake(Deadline deadline);
  // Runs `op` (an SSL_* call returning > 0 on success) under mu_ until it succeeds, waiting
  // for the socket with mu_ released. `which` names the deadline that bounds the waits.
  template <typename Op>
  core::Result<std::size_t> Drive(Op op, int which, std::string_view what);

  const std::unique_ptr<TcpConn> tcp_;
  mutable std::mutex mu_;
  ssl_st* const ssl_;            // guarded by mu_
  const std::unique_ptr<TlsSocketIo> io_;  // used inside OpenSSL calls: guarded by mu_ too
  std::atomic<bool> closed_{false};
};

// Runs the client handshake with the gateway hello over `tcp` (which must be connected),
// bounded by `deadline`. Versions TLS 1.0 to 1.3 are offered but a connection below TLS 1.2
// is refused. On any failure the TCP stream is closed.
core::Result<std::unique_ptr<TlsConn>> TlsClient(std::unique_ptr<TcpConn> tcp,
                                                 const TlsClientOptions& options,
                                                 Deadline deadline);

// Runs the server handshake with a context the caller configured (certificate, versions).
// For the development gateway and test peers; the client never calls it.
core::Result<std::unique_ptr<TlsConn>> TlsServer(std::unique_ptr<TcpConn> tcp, ssl_ctx_st* ctx,
                                                 Deadline deadline);

}  // namespace hushway::net
