// The development gateway: the server side of every exchange the client has with a gateway
// over TLS on TCP (knock check, login, profile, tunnel request, CSTP), with faults that can
// be switched while it runs. For tests and the demo; it never ships in the client.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/wait_group.h"
#include "engine/net/tcp_conn.h"
#include "tools/gateway/control.h"
#include "tools/gateway/http.h"
#include "tools/gateway/login.h"
#include "tools/gateway/quic_server.h"
#include "tools/gateway/tls_server.h"
#include "tools/gateway/tunnel.h"

namespace hushway::gateway {

struct Options {
  std::string listen = "127.0.0.1:8443";
  std::string certFile;
  std::string keyFile;
  std::map<std::string, User> users;
  std::optional<std::string> profile;  // the JSON document served at /profile
  PushConfig push;
  std::string control;                 // control socket path; empty: none
  std::string key;                     // gateway key of the knock
  std::int64_t knockStep = 30;         // seconds
  core::Duration resumeWindow = std::chrono::minutes(10);
  core::Duration handshakeLimit = std::chrono::seconds(15);
  std::string quic;  // ADDR:PORT of the QUIC datagram path; empty: none
};

class Gateway {
 public:
  // Listens and serves on threads of its own until Shutdown. `packets` handles the tunnels'
  // packets and must outlive the gateway.
  static core::Result<std::unique_ptr<Gateway>> Start(Options options, PacketSide& packets);
  ~Gateway();

  std::string Address() const;  // the address it listens on, with the port it got
  // Where the QUIC datagram path listens; none without Options::quic.
  std::optional<net::SocketAddr> QuicAddress() const;
  // Datagrams the QUIC side has received, over all connections.
  std::uint64_t QuicDatagrams() const;
  // Sends a disconnect frame on every tunnel, closes every stream and waits for them.
  void Shutdown();
  // One control command: drop, silent, refuse-logins, disconnect, renumber, block-udp,
  // silent-udp, lose-udp (every QUIC packet lost both ways, as a filter on the path loses
  // them), refuse-attach, drop-udp (every QUIC connection closed, as a restart would),
  // hang-after-hello, reset-after-hello, reset-after-kb N (streams reset once N KiB passed
  // them), normal.
  std::string Command(std::string_view word);
  // The live tunnel of the session `token` names, for the datagram path; null when none.
  std::shared_ptr<Tunnel> TunnelFor(const std::string& token);

 private:
  enum class Next { kKeep, kClose };

  Gateway(Options options, PacketSide& packets, std::unique_ptr<TlsServerContext> tls,
          std::unique_ptr<net::TcpListener> listener);
  void AcceptLoop();
  void Serve(std::unique_ptr<net::TcpConn> tcp);
  // A stream held or reset after its hello, as a filter does.
  void AnswerHello(std::unique_ptr<net::TcpConn> tcp, bool reset);
  // Streams are known while they live, so that Shutdown can end them; false after Shutdown.
  bool Track(const std::shared_ptr<net::Conn>& conn);
  void Forget(const std::shared_ptr<net::Conn>& conn);
  Next Handle(const std::shared_ptr<net::Conn>& conn, net::BufferedReader& reader,
              const HttpRequest& req);
  Next Login(net::Conn& conn, const HttpRequest& req);
  Next Profile(net::Conn& conn, const HttpRequest& req);
  Next Connect(const std::shared_ptr<net::Conn>& conn, net::BufferedReader& reader,
               const HttpRequest& req);
  std::vector<std::shared_ptr<net::Conn>> Streams();
  std::vector<std::shared_ptr<Tunnel>> Tunnels();

  const Options options_;
  PacketSide& packets_;
  const std::unique_ptr<TlsServerContext> tls_;
  const std::unique_ptr<net::TcpListener> listener_;
  std::unique_ptr<ControlServer> control_;
  Faults faults_;
  SessionStore sessions_;
  core::WaitGroup wg_;

  std::mutex mu_;
  std::set<std::shared_ptr<net::Conn>> streams_;  // guarded by mu_
  std::set<std::shared_ptr<Tunnel>> tunnels_;     // guarded by mu_
  std::map<std::string, std::weak_ptr<Tunnel>> byToken_;  // guarded by mu_
  std::unique_ptr<QuicServer> quic_;
  bool shutdown_ = false;                         // guarded by mu_
};

}  // namespace hushway::gateway
