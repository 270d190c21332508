/*
 * Builds throwaway certificates in memory and runs loopback peers that tests connect to. A TestCA
 * signs itself on construction and then signs the identities it issues; one of these goes into the
 * TlsTestServer options. Both the server and TcpTap start an accept thread that adds worker
 * threads, and these report results under a mutex and wake waiters through a condition variable.
 * Destructors depend on a fixed order: stop accepting, join the accept thread, close the
 * connections, then join the workers with the mutex released. A setup step checked by Require ends
 * the process when it fails.
 */
#include "tests/support/tls_peer.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/ip.h"
#include "engine/net/trust_store.h"

namespace hushway::testsupport {
namespace {

// Test fixtures have no way to go on without their keys; stop loudly.
void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "tls test peer: %s failed\n", what);
    std::abort();
  }
}

// The shared pointer carries EVP_PKEY_free as its deleter, so copies of an Identity share one key
// and the last copy frees it.
std::shared_ptr<EVP_PKEY> NewKey(KeyType type) {
  // Set up as the program sets it up, before anything else of OpenSSL: no configuration file
  // is read, so one that a concurrent test plants cannot change these keys.
  net::InitOpenSSL();
  EVP_PKEY* k = type == KeyType::kEcP256    ? EVP_EC_gen("P-256")
                : type == KeyType::kRsa2048 ? EVP_RSA_gen(2048)
                                            : EVP_RSA_gen(1024);
  Require(k != nullptr, "key generation");
  return {k, EVP_PKEY_free};
}

// For a self-signed certificate the caller passes the same object as subject and issuer. The
// context lets OpenSSL derive values: "hash" is computed from the subject's public key and "keyid"
// is copied from the issuer's subject key identifier, so both must be set before this call.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Require(ext != nullptr, "certificate extension");
  // The certificate stores its own copy of the extension, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::shared_ptr<X509> NewCert(const std::string& subject, EVP_PKEY* key,
                              const std::string& issuer_name) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509* c = cert.get();
  // The version field counts from zero: 2 means X.509 v3, the version that permits extensions.
  X509_set_version(c, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within eight DER content bytes: a first byte of 0xff
  // becomes 0x7f, so no leading zero byte is needed to keep the number positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Validity starts an hour in the past, so a slightly differing clock still accepts the
  // certificate, and ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  const auto set_cn = [](X509_NAME* n, const std::string& cn) {
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  };
  set_cn(X509_get_subject_name(c), subject);
  set_cn(X509_get_issuer_name(c), issuer_name);
  return cert;
}

// The text `write` puts into a memory BIO.
std::string Pem(const std::function<int(BIO*)>& write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* data = nullptr;
  // The returned pointer refers to the BIO's own buffer, so the text must be copied before
  // BIO_free.
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}


}  // namespace

std::vector<std::uint8_t> Identity::CertDer() const {
  // The first call, with a null output, only measures the encoding. The second writes it and moves
  // its pointer past the end, which is why p is separate from der.data().
  const int n = i2d_X509(cert.get(), nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

std::string Identity::CertPem() const {
  return Pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
}

std::string Identity::KeyPem() const {
  return Pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string Identity::CertSha256Hex() const {
  const auto der = CertDer();
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte, zero-padded: the 32-byte digest gives 64 characters, and a byte of 5
  // becomes "05".
  for (unsigned int i = 0; i < n; i++) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

TestCA::TestCA(std::string name) : name_(std::move(name)) {
  self_.key = NewKey(KeyType::kEcP256);
  self_.cert = NewCert(name_, self_.key.get(), name_);
  X509* c = self_.cert.get();
  AddExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(c, c, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the extensions; one added afterwards would
  // invalidate it.
  Require(X509_sign(c, self_.key.get(), EVP_sha256()) > 0, "CA signature");
}

Identity TestCA::Issue(const std::vector<std::string>& names, KeyType type,
                       CertShape shape) const {
  Identity id;
  id.key = NewKey(type);
  id.cert = NewCert(names.empty() ? "server" : names.front(), id.key.get(), name_);
  X509* c = id.cert.get();
  std::string san;
  for (const std::string& n : names) {
    if (!san.empty()) san += ",";
    san += (core::IPAddr::Parse(n) ? "IP:" : "DNS:") + n;
  }
  AddExtension(c, self_.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(c, self_.cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(c, self_.cert.get(), NID_authority_key_identifier, "keyid");
  if (!san.empty() && !shape.commonNameOnly) {
    AddExtension(c, self_.cert.get(), NID_subject_alt_name, san);
  }
  Require(X509_sign(c, self_.key.get(), shape.sha1 ? EVP_sha1() : EVP_sha256()) > 0,
          "certificate signature");
  return id;
}

std::string TestCA::CertPem() const { return self_.CertPem(); }
std::vector<std::uint8_t> TestCA::CertDer() const { return self_.CertDer(); }

std::unique_ptr<TlsTestServer> TlsTestServer::Start(TlsServerOptions options, Handler handler) {
  auto s = std::unique_ptr<TlsTestServer>(new TlsTestServer());
  s->options_ = std::move(options);
  s->handler_ = std::move(handler);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  Require(ctx != nullptr, "server context");
  s->ctx_ = ctx;
  // Level 0 so that the old-version server of the tests can exist at all.
  Require(SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0") == 1, "server ciphers");
  Require(SSL_CTX_set_min_proto_version(ctx, s->options_.min_version) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, s->options_.max_version) == 1,
          "server versions");
  Require(SSL_CTX_use_certificate(ctx, s->options_.identity.cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, s->options_.identity.key.get()) == 1,
          "server identity");
  auto listener = net::TcpListener::Listen("127.0.0.1:0");
  Require(listener.has_value(), "listen");
  s->listener_ = std::move(*listener);
  // The thread starts last because it uses the options, handler, context and listener without a
  // lock; they must be complete by now.
  s->accept_thread_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

TlsTestServer::~TlsTestServer() {
  listener_->Close();
  // Once the accept thread has ended, nothing adds to threads_, so the swap below takes every
  // worker.
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (net::Conn* c : live_) c->Close();
    threads.swap(threads_);
  }
  // Joined without the lock, because Serve needs mu_ to finish. The context is freed only after
  // the last worker that uses it.
  for (std::thread& t : threads) t.join();
  SSL_CTX_free(ctx_);
}

std::string TlsTestServer::Address() const { return listener_->LocalAddr().ToString(); }
std::uint16_t TlsTestServer::Port() const { return listener_->LocalAddr().port; }

bool TlsTestServer::WaitHandshakes(int n, core::Duration limit) {
  std::unique_lock lock(mu_);
  // Failures count too: two completed handshakes and one error satisfy n = 3.
  return cv_.wait_for(lock, limit,
                      [&] { return completed_ + static_cast<int>(errors_.size()) >= n; });
}

int TlsTestServer::Completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

std::vector<std::string> TlsTestServer::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

void TlsTestServer::Echo(net::TlsConn& conn) {
  std::vector<std::uint8_t> buf(16384);
  while (true) {
    auto n = conn.Read(buf);
    // End of stream arrives as a read error, so it ends the echo just as a failed write does.
    if (!n || !conn.Write({buf.data(), *n})) return;
  }
}

void TlsTestServer::AcceptLoop() {
  while (true) {
    auto tcp = listener_->Accept();
    if (!tcp) return;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, c = std::move(*tcp)]() mutable { Serve(std::move(c)); });
  }
}

void TlsTestServer::Serve(std::unique_ptr<net::TcpConn> tcp) {
  if (options_.socket_buffer > 0) {
    (void)net::sys::SetBufferSizes(tcp->handle(), options_.socket_buffer);
  }
  auto conn = net::TlsServer(std::move(tcp), ctx_, net::After(options_.handshake_limit));
  {
    std::lock_guard lock(mu_);
    if (conn) {
      completed_++;
      live_.push_back(conn->get());
    } else {
      errors_.push_back(conn.error().text());
    }
  }
  cv_.notify_all();
  if (!conn) return;
  handler_(**conn);
  std::lock_guard lock(mu_);
  // live_ holds a bare pointer, so it is removed before conn is destroyed on return; otherwise the
  // destructor could close a dead object.
  std::erase(live_, conn->get());
}

std::unique_ptr<TcpTap> TcpTap::Start(std::string target, core::Duration cutWhenQuiet) {
  auto t = std::unique_ptr<TcpTap>(new TcpTap());
  t->target_ = std::move(target);
  t->cutWhenQuiet_ = cutWhenQuiet;
  auto listener = net::TcpListener::Listen("127.0.0.1:0");
  Require(listener.has_value(), "listen");
  t->listener_ = std::move(*listener);
  t->accept_thread_ = std::thread([p = t.get()] { p->AcceptOne(); });
  return t;
}

TcpTap::~TcpTap() {
  listener_->Close();
  // This can take up to the five-second dial limit if AcceptOne is still connecting to the target.
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Closing wakes blocked reads but keeps the objects alive; the workers hold bare pointers to
    // them until joined.
    for (auto& c : conns_) c->Close();
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

std::string TcpTap::Address() const { return listener_->LocalAddr().ToString(); }

std::vector<std::uint8_t> TcpTap::ClientBytes() const {
  std::lock_guard lock(mu_);
  return sent_;
}

bool TcpTap::WaitClientClosed(core::Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return client_closed_; });
}

bool TcpTap::WaitClientBytes(std::size_t n, core::Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
}

// Serves a single client and then ends. When there is no target or dialling fails, server stays
// null and the tap just records.
void TcpTap::AcceptOne() {
  auto client = listener_->Accept();
  if (!client) return;
  std::unique_ptr<net::Conn> server;
  if (!target_.empty()) {
    auto dialled = net::DialTCP(target_, std::chrono::seconds(5));
    if (dialled) server = std::move(*dialled);
  }
  std::lock_guard lock(mu_);
  if (stopping_) return;
  net::Conn* c = client->get();
  net::Conn* s = server.get();
  conns_.push_back(std::move(*client));
  if (server) conns_.push_back(std::move(server));
  threads_.emplace_back([this, c, s]() mutable {
    std::vector<std::uint8_t> buf(16384);
    while (true) {
      auto n = c->Read(buf);
      if (!n) {
        std::lock_guard lock(mu_);
        // Our own Close at shutdown is not the client closing.
        if (!n.error().Is(core::ErrorKind::kClosed)) client_closed_ = true;
        cv_.notify_all();
        break;
      }
      {
        std::lock_guard lock(mu_);
        // Recorded before forwarding, so whatever the target has received is already visible in
        // ClientBytes.
        sent_.insert(sent_.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      cv_.notify_all();
      // After a failed forward, s becomes null and the loop goes on recording without relaying.
      if (s && !s->Write({buf.data(), *n})) s = nullptr;
    }
    if (s) s->Close();
  });
  if (s) {
    // Answers go back to the client; when the server ends, the client side is left open so
    // that only the client can close it.
    threads_.emplace_back([c, s, cut = cutWhenQuiet_] {
      std::vector<std::uint8_t> buf(16384);
      while (true) {
        // The deadline is renewed before each read, so it measures silence, not total time: with a
        // cut of 200 ms and data at 0 and 150 ms, the client is closed at about 350 ms.
        if (cut > core::Duration::zero()) s->SetReadDeadline(net::After(cut));
        auto n = s->Read(buf);
        if (!n && n.error().Is(core::ErrorKind::kTimeout)) {
          c->Close();
          return;
        }
        if (!n || !c->Write({buf.data(), *n})) return;
      }
    });
  }
}

}  // namespace hushway::testsupport
