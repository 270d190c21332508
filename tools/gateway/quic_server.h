// The gateway's QUIC side for tests and the demo: a QUIC version 1 server on ngtcp2 with its
// GnuTLS helper (a TLS stack independent of the client's), DATAGRAM frames, one bidirectional
// stream per connection, and an echo mode in which every line on the stream and every datagram
// goes straight back. The attach exchange of the datagram path is not here yet.
//
// One thread serves every connection; the server's state is touched only there, apart from
// the counters behind mu_.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "engine/net/socket.h"
#include "engine/net/socket_addr.h"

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
  bool echo = true;
};

class QuicServer {
 public:
  static core::Result<std::unique_ptr<QuicServer>> Start(QuicServerOptions options);
  ~QuicServer();

  net::SocketAddr Address() const { return address_; }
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
