// TLS test peers: a throwaway certificate authority made in memory, a way to make the
// process trust it (SSL_CERT_FILE, the same door the system's roots come through), and an
// OpenSSL server on loopback that hands each connection to a handler. Nothing is written to
// the repository; the CA file lives in the temporary folder while a ScopedTrust exists.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "engine/net/tcp_conn.h"
#include "engine/net/tls_conn.h"

struct evp_pkey_st;
struct x509_st;

namespace hushway::testsupport {

enum class KeyType { kEcP256, kRsa2048, kRsa1024 };

// Ways a server certificate may be shaped, for tests of what the checks refuse.
struct CertShape {
  bool sha1 = false;            // signed with SHA-1 instead of SHA-256
  bool commonNameOnly = false;  // the first name in the subject's CN only, no SAN
};

// A private key and its certificate.
struct Identity {
  std::shared_ptr<evp_pkey_st> key;
  std::shared_ptr<x509_st> cert;

  std::vector<std::uint8_t> CertDer() const;
  std::string CertSha256Hex() const;  // lower case, of the DER
  std::string CertPem() const;
  std::string KeyPem() const;  // unencrypted
};

class TestCA {
 public:
  explicit TestCA(std::string name = "Hushway Test CA");

  // A server certificate for `names`: each one a DNS name or an IP literal (IP SAN).
  Identity Issue(const std::vector<std::string>& names, KeyType type = KeyType::kEcP256,
                 CertShape shape = {}) const;
  std::string CertPem() const;
  std::vector<std::uint8_t> CertDer() const;

 private:
  Identity self_;
  std::string name_;
};

// Makes the process trust `ca` for its lifetime, where the system's roots come from: a file
// named by SSL_CERT_FILE (the old value restored afterwards), or on Windows the system's root
// store.
class ScopedTrust {
 public:
  explicit ScopedTrust(const TestCA& ca);
  ~ScopedTrust();
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

 private:
  std::filesystem::path file_;
  std::optional<std::string> previous_;
  const void* rootEntry_ = nullptr;  // Windows: the CA's entry in the root store
};

struct TlsServerOptions {
  Identity identity;
  int min_version = 0x0303;  // TLS 1.2
  int max_version = 0x0304;  // TLS 1.3
  core::Duration handshake_limit = std::chrono::seconds(5);
  int socket_buffer = 0;  // bytes for SO_SNDBUF and SO_RCVBUF of accepted sockets; 0: default
};

// Accepts TLS on 127.0.0.1 (a free port). Each connection is handshaken and handed to the
// handler on a thread of its own; the default handler echoes what it reads. Destruction
// closes the listener and every live connection and joins the threads.
class TlsTestServer {
 public:
  using Handler = std::function<void(net::TlsConn&)>;

  static std::unique_ptr<TlsTestServer> Start(TlsServerOptions options, Handler handler = Echo);
  ~TlsTestServer();

  std::string Address() const;  // "127.0.0.1:port"
  std::uint16_t Port() const;

  // Waits until `n` handshakes have ended (either way); false when `limit` passes first.
  bool WaitHandshakes(int n, core::Duration limit);
  int Completed() const;                 // handshakes that succeeded
  std::vector<std::string> Errors() const;  // handshakes that failed, their errors

  static void Echo(net::TlsConn& conn);

 private:
  TlsServerOptions options_;
  Handler handler_;
  std::unique_ptr<net::TcpListener> listener_;
  ssl_ctx_st* ctx_ = nullptr;  // owned
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;        // guarded by mu_
  std::vector<net::Conn*> live_;            // guarded by mu_
  int completed_ = 0;                       // guarded by mu_
  std::vector<std::string> errors_;         // guarded by mu_

  void AcceptLoop();
  void Serve(std::unique_ptr<net::TcpConn> tcp);
};

// A TCP listener that records what the first client sends. With a target it relays both
// ways; without one it never answers. It notices when the client closes its side. With
// `cutWhenQuiet`, it ends the client's stream once the server has sent nothing for that long,
// as a box on the path that injects a FIN would.
class TcpTap {
 public:
  static std::unique_ptr<TcpTap> Start(std::string target = "",
                                       core::Duration cutWhenQuiet = core::Duration::zero());
  ~TcpTap();

  std::string Address() const;
  std::vector<std::uint8_t> ClientBytes() const;
  // True once the client has closed (or reset) its side of the connection.
  bool WaitClientClosed(core::Duration limit);
  bool WaitClientBytes(std::size_t n, core::Duration limit);

 private:
  std::string target_;
  core::Duration cutWhenQuiet_{};
  std::unique_ptr<net::TcpListener> listener_;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> sent_;                  // guarded by mu_
  bool client_closed_ = false;                      // guarded by mu_
  std::vector<std::unique_ptr<net::Conn>> conns_;   // guarded by mu_
  std::vector<std::thread> threads_;                // guarded by mu_
  bool stopping_ = false;                           // guarded by mu_

  void AcceptOne();
};

}  // namespace hushway::testsupport
