// A relay on loopback between a local UDP client and one server, for commands that must see
// what a QUIC client sends and whether the server answers at all: every datagram is passed
// on both ways, the client's are kept, the server's counted. Two threads, one per direction;
// Stop joins them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.h"
#include "engine/net/socket_addr.h"
#include "engine/net/udp_socket.h"

namespace hushway::app {

class UdpRelay {
 public:
  static core::Result<std::unique_ptr<UdpRelay>> Start(const net::SocketAddr& server);
  ~UdpRelay() { Stop(); }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Where the client sends: a loopback address of the server's family.
  net::SocketAddr address() const { return address_; }
  void Stop();
  // What the client sent, datagram by datagram.
  std::vector<std::vector<std::uint8_t>> Sent() const;
  // Datagrams that came back from the server.
  std::uint64_t Received() const { return received_.load(); }

 private:
  UdpRelay(net::SocketAddr server, std::unique_ptr<net::UdpSocket> front,
           std::unique_ptr<net::UdpSocket> back)
      : server_(server), front_(std::move(front)), back_(std::move(back)) {}
  void Up();
  void Down();

  const net::SocketAddr server_;
  std::unique_ptr<net::UdpSocket> front_;  // faces the client, on loopback
  std::unique_ptr<net::UdpSocket> back_;   // faces the server
  net::SocketAddr address_;
  std::thread up_, down_;
  std::atomic<std::uint64_t> received_{0};
  mutable std::mutex mu_;
  std::optional<net::SocketAddr> client_;        // guarded by mu_
  std::vector<std::vector<std::uint8_t>> sent_;  // guarded by mu_
};

}  // namespace hushway::app
