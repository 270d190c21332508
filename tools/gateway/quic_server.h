// The gateway's QUIC side for tests and the demo: a QUIC version 1 server on ngtcp2 with its
// GnuTLS helper (a TLS stack independent of the client's), DATAGRAM frames and one
// bidirectional stream per connection. Two modes:
// - the datagram path of a gateway (with `attach`): the first line on the stream is a session
//   token; a known one is answered "OK", others get a refusal line and the stream ends. Until
//   the line "ACTIVATE" every datagram is echoed (the client's probe); from then on each
//   datagram is one packet of that session's tunnel, and the tunnel's packets for the client go
//   back as datagrams;
// - an echo mode (without `attach`), in which every line and every datagram goes straight back.
//
// One thread serves every connection. The connections' state is guarded by one lock, which
// the thread releases while it waits for the socket, so a tunnel's thread can send a datagram
// itself; packets for the packet side are handed over outside the lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "engine/net/socket.h"
#include "engine/net/socket_addr.h"
#include "tools/gateway/tunnel.h"

namespace hushway::gateway {

struct QuicServerOptions {
  std::string listen = "127.0.0.1:0";  // ADDR:PORT; port 0 picks a free one
  // The certificate (chain) and key, as PEM text or as files; the text wins when given.
  std::string cert_pem;
  std::string key_pem;
  std::string cert_file;
  std::string key_file;
  std::vector<std::string> alpn = {"h3"};
  // Key exchange groups in GnuTLS priority syntax ("GROUP-SECP384R1"); a group the client sends
  // no share for makes the server answer with a HelloRetryRequest.
  std::vector<std::string> groups = {"GROUP-X25519", "GROUP-SECP256R1", "GROUP-SECP384R1"};
  bool echo = true;  // without `attach`: echo lines and datagrams, or only count them
  // The datagram path: the tunnel of the session a token names, or null when it names none.
  std::function<std::shared_ptr<Tunnel>(const std::string& token)> attach;
  PacketSide* packets = nullptr;  // with `attach`: where the tunnels' packets go
  // With `attach`: block-udp, silent-udp, lose-udp, refuse-attach.
  const Faults* faults = nullptr;
};

class QuicServer {
 public:
  static core::Result<std::unique_ptr<QuicServer>> Start(QuicServerOptions options);
  // Closes every connection (the clients hear it at once) and stops.
  ~QuicServer();

  net::SocketAddr Address() const { return address_; }
  // Closes every connection; the clients hear it at once.
  void CloseAll();
  int Handshakes() const;                   // connections whose handshake completed
  uint64_t DatagramsReceived() const;       // over all connections
  std::vector<std::string> Errors() const;  // why connections failed, in order

  struct Impl;

 private:
  QuicServer(std::unique_ptr<Impl> impl, net::SocketAddr address);

  std::unique_ptr<Impl> impl_;
  net::SocketAddr address_;
};

}  // namespace hushway::gateway
