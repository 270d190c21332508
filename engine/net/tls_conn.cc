#include "engine/net/tls_conn.h"

#include <optional>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/ip.h"
#include "engine/net/staggered_race.h"
#include "engine/net/trust_store.h"

namespace hushway::net {

// What the socket BIO needs: the handle, where to copy handshake bytes, and the last socket
// error, kept because OpenSSL itself only reports "syscall failed".
struct TlsSocketIo {
  // Borrowed from the TcpConn, which closes it; the BIO only sends and receives on it.
  sys::Handle h = sys::kInvalidHandle;
  std::vector<std::uint8_t>* capture = nullptr;
  // Drive clears this before each OpenSSL call, so a value found afterwards belongs to that call.
  std::optional<core::Error> error;
};

namespace {

// The gateway hello. OpenSSL 3.0 writes the extensions in the required order by itself:
// ec_point_formats, supported_groups, ALPN, encrypt_then_mac, extended_master_secret,
// post_handshake_auth, signature_algorithms, supported_versions, psk_key_exchange_modes,
// key_share (one share, for the first group), padding; and appends the renegotiation SCSV
// to the suites. Security level 0 lets it offer TLS 1.0 and 1.1 and rsa_pkcs1_sha1.
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
// OpenSSL configures these apart from the TLS 1.3 suites. The last entry is a command to the list
// parser, not a suite.
constexpr const char* kTls12Suites =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES256-SHA384:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-SHA256:"
    "AES256-GCM-SHA384:AES256-SHA256:AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:AES128-GCM-SHA256:"
    "AES128-SHA256:AES128-SHA:@SECLEVEL=0";
// Order matters: a TLS 1.3 server that wants a group other than the first has to ask for a new key
// share, which costs a round trip.
constexpr const char* kGroups = "X25519:P-256:X448:P-521:P-384";
constexpr const char* kSignatureAlgorithms =
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:rsa_pkcs1_sha1";
// ALPN wire format: a length byte, then the name, here 8 for the eight characters of "http/1.1".
constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

TlsSocketIo* IoOf(BIO* b) { return static_cast<TlsSocketIo*>(BIO_get_data(b)); }

// Returns 1 with a count, or 0 with either the retry flag or io->error set; that is how Drive
// tells a full send buffer from a failed socket.
int SocketWrite(BIO* b, const char* data, std::size_t len, std::size_t* written) {
  TlsSocketIo* io = IoOf(b);
  BIO_clear_retry_flags(b);
  auto n = sys::Send(io->h, {reinterpret_cast<const std::uint8_t*>(data), len});
  if (!n) {
    if (n.error().Is(core::ErrorKind::kWouldBlock)) {
      BIO_set_retry_write(b);
    } else {
      io->error = n.error();
    }
    return 0;
  }
  // Records only what the socket took. If 300 of 517 bytes go out, 300 are appended now and the
  // other 217 when OpenSSL offers them again, so nothing appears twice.
  if (io->capture) io->capture->insert(io->capture->end(), data, data + *n);
  *written = *n;
  return 1;
}

int SocketRead(BIO* b, char* data, std::size_t len, std::size_t* read) {
  TlsSocketIo* io = IoOf(b);
  BIO_clear_retry_flags(b);
  auto n = sys::Recv(io->h, {reinterpret_cast<std::uint8_t*>(data), len});
  if (!n) {
    if (n.error().Is(core::ErrorKind::kWouldBlock)) {
      BIO_set_retry_read(b);
    } else {
      io->error = n.error();
    }
    return 0;
  }
  *read = *n;
  // Zero bytes means the peer ended the TCP stream. With neither a retry flag nor io->error set,
  // Drive ends up in its TruncatedError branch.
  return *n > 0 ? 1 : 0;
}

// OpenSSL flushes the BIO during the handshake and needs a success answer; nothing is buffered
// here, so there is nothing to do.
long SocketCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketCreate(BIO* b) {
  // OpenSSL refuses I/O on a BIO whose init flag is unset.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  // Built on first use and never freed, because the BIO of each TlsConn refers to it.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "hushway socket");
    BIO_meth_set_write_ex(m, SocketWrite);
    BIO_meth_set_read_ex(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketCtrl);
    BIO_meth_set_create(m, SocketCreate);
    return m;
  }();
  return method;
}

// The first error on OpenSSL's queue of this thread, as text.
std::string QueuedError() {
  const unsigned long e = ERR_peek_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  // Some codes have no registered reason text; those are shown as a hex number.
  return reason ? reason : fmt::format("error {:#x}", e);
}

core::Result<CtxPtr> NewGatewayContext(bool verify) {
  InitOpenSSL();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return core::Fail("tls: create context: " + QueuedError());
  SSL_CTX* c = ctx.get();
  // The chain stops at the first setting OpenSSL refuses. SSL_CTX_set_alpn_protos returns 0 on
  // success, unlike the other calls, hence the different comparison.
  const bool ok = SSL_CTX_set_min_proto_version(c, TLS1_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_ciphersuites(c, kTls13Suites) == 1 &&
                  SSL_CTX_set_cipher_list(c, kTls12Suites) == 1 &&
                  SSL_CTX_set1_groups_list(c, kGroups) == 1 &&
                  SSL_CTX_set1_sigalgs_list(c, kSignatureAlgorithms) == 1 &&
                  SSL_CTX_set_alpn_protos(c, kAlpn, sizeof kAlpn) == 0;
  if (!ok) return core::Fail("tls: the client hello was refused: " + QueuedError());
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_TLSEXT_PADDING | SSL_OP_NO_RENEGOTIATION);
  // Partial writes let SSL_write_ex return before all data is sent, and the loop in Write depends
  // on the count. The second mode lifts the check that a retry passes the same buffer address; the
  // bytes must still be the same, which Drive ensures by repeating the same op.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_post_handshake_auth(c, 1);
  if (verify) {
    if (auto st = AddSystemRoots(SSL_CTX_get_cert_store(c)); !st) return std::unexpected(st.error());
    // A chain that does not verify now aborts the handshake. The name to match is set per
    // connection, in TlsClient.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

}  // namespace

namespace {

// Says which name the chain was checked for and what OpenSSL found wrong with it.
std::string VerifyError(SSL* ssl) {
  const char* why = X509_verify_cert_error_string(SSL_get_verify_result(ssl));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  std::string name;
  // The expected name is stored as a host or as an IP address, so both are tried; with neither,
  // the message shows an empty name. The host pointer is borrowed, while the IP text is a copy
  // that must be freed.
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) {
    name = host;
  } else if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    name = ip;
    OPENSSL_free(ip);
  }
  return fmt::format("certificate verify failed for \"{}\": {}", name, why);
}

std::string ProtocolName(int version) {
  switch (version) {
    case TLS1_3_VERSION: return "TLS 1.3";
    case TLS1_2_VERSION: return "TLS 1.2";
    case TLS1_1_VERSION: return "TLS 1.1";
    case TLS1_VERSION: return "TLS 1.0";
    default: return fmt::format("version {:#06x}", version);
  }
}

}  // namespace

TlsConn::TlsConn(std::unique_ptr<TcpConn> tcp, ssl_st* ssl, std::unique_ptr<TlsSocketIo> io)
    : tcp_(std::move(tcp)), ssl_(ssl), io_(std::move(io)) {
  io_->h = tcp_->handle();
  BIO* bio = BIO_new(SocketMethod());
  BIO_set_data(bio, io_.get());
  // Passing one BIO for both directions hands over a single reference, which SSL_free releases.
  // The BIO holds only a plain pointer to io_, so io_ has to outlive ssl_.
  SSL_set_bio(ssl_, bio, bio);
  // Take whatever the socket holds in one read instead of a header and a body per record;
  // Drive asks OpenSSL before it waits on the socket, so buffered records are never missed.
  SSL_set_read_ahead(ssl_, 1);
}

// The body runs before the members are destroyed, so io_ and the socket still exist while OpenSSL
// lets go of them.
TlsConn::~TlsConn() { SSL_free(ssl_); }

// The TCP stream keeps the deadlines: its waits are the ones they bound.
void TlsConn::SetReadDeadline(Deadline d) { tcp_->SetReadDeadline(d); }
void TlsConn::SetWriteDeadline(Deadline d) { tcp_->SetWriteDeadline(d); }

// `which` and `events` can differ, since TLS may need the opposite direction: a Read that must
// first send a key update answer waits for kWritable, yet stays bounded by the read deadline.
template <typename Op>
core::Result<std::size_t> TlsConn::Drive(Op op, int which, std::string_view what) {
  const auto fail = [&](core::Error e) {
    // A Close on another thread can make the running call fail in various ways, so closed_
    // overrides whatever error was found.
    if (closed_.load()) e = ClosedError();
    return core::Fail(what.empty() ? e : core::Error::Wrap(what, e));
  };
  // TLS's own failures say so, unless `what` already does.
  const auto protocol = [&](const std::string& text) {
    return fail(core::Error(what.empty() ? "tls: " + text : text));
  };
  while (true) {
    if (closed_.load()) return fail(ClosedError());
    int events = 0;
    {
      std::lock_guard lock(mu_);
      // SSL_get_error also consults this thread's error queue, so an entry left by earlier work
      // could distort the result.
      ERR_clear_error();
      io_->error.reset();
      std::size_t n = 0;
      const int r = op(n);
      if (r > 0) return n;
      const int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ) {
        events = sys::kReadable;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        events = sys::kWritable;
      } else if (io_->error) {
        // Has to come before the SSL_ERROR_SYSCALL test, which would report a failed socket as a
        // truncated stream.
        return fail(*io_->error);
      } else if (err == SSL_ERROR_ZERO_RETURN) {
        // The peer sent close_notify, so this is an orderly end and not a truncation.
        return fail(EndOfStreamError());
      } else if (err == SSL_ERROR_SYSCALL ||
                 ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // The TCP stream ended without close_notify: anyone on the path can cause that.
        return fail(TruncatedError());
      } else if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        return protocol(VerifyError(ssl_));
      } else {
        return protocol(QueuedError());
      }
    }
    // mu_ is free here, so the other direction and Close can proceed. The next pass repeats the
    // same op, as OpenSSL requires for an unfinished call.
    if (auto ok = tcp_->Wait(which, events); !ok) return fail(ok.error());
  }
}

core::Result<std::size_t> TlsConn::Read(std::span<std::uint8_t> buf) {
  // A result of 0 arises only from an empty buffer; the end of the stream arrives as an error from
  // Drive.
  if (buf.empty()) return 0;
  return Drive([&](std::size_t& n) { return SSL_read_ex(ssl_, buf.data(), buf.size(), &n); },
               sys::kReadable, "");
}

core::Status TlsConn::Write(std::span<const std::uint8_t> data) {
  // One pass may send only part: 20000 bytes can go as a 16384-byte record and then 3616. After an
  // error, earlier parts may already have been sent.
  while (!data.empty()) {
    auto n = Drive(
        [&](std::size_t& n) { return SSL_write_ex(ssl_, data.data(), data.size(), &n); },
        sys::kWritable, "");
    if (!n) return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  return {};
}

core::Status TlsConn::Handshake(Deadline deadline) {
  SetReadDeadline(deadline);
  SetWriteDeadline(deadline);
  // The handshake both reads and writes; the read deadline bounds all of its waits.
  auto done = Drive([&](std::size_t&) { return SSL_do_handshake(ssl_); }, sys::kReadable,
                    "tls handshake: ");
  // Cleared on failure as well as success. Deadlines set on the TCP stream before the handshake
  // are lost, so callers set their own afterwards.
  SetReadDeadline(kNoDeadline);
  SetWriteDeadline(kNoDeadline);
  std::lock_guard lock(mu_);
  // The vector belongs to the caller and need not outlive the handshake, so recording stops on
  // either outcome.
  io_->capture = nullptr;
  if (!done) return std::unexpected(done.error());
  return {};
}

void TlsConn::Close() {
  // Lets one caller through, and sets the flag before the socket is shut down, so a Drive woken by
  // that reports ClosedError.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    // One attempt on the non-blocking socket: close_notify goes out unless the send buffer
    // is full, and nothing waits for the peer's answer.
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  // Comes after the close_notify attempt, which needs a socket that can still send.
  tcp_->Close();
}

std::vector<std::vector<std::uint8_t>> TlsConn::PeerCertificates() const {
  std::lock_guard lock(mu_);
  std::vector<X509*> certs;
  X509* leaf = SSL_get0_peer_certificate(ssl_);
  // A client's chain starts with the leaf, a server's does not.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  if (leaf) certs.push_back(leaf);
  for (int i = 0; chain && i < sk_X509_num(chain); i++) {
    X509* c = sk_X509_value(chain, i);
    // Drops the duplicate leaf: on a client, leaf A with chain A, B gives A, B; on a server, leaf
    // A with chain B gives the same.
    if (i == 0 && leaf && X509_cmp(c, leaf) == 0) continue;
    certs.push_back(c);
  }
  std::vector<std::vector<std::uint8_t>> out;
  for (X509* c : certs) {
    // The first call only measures the encoding. The second advances the pointer it is given,
    // hence the separate `p`. A certificate that cannot be encoded is left out.
    const int n = i2d_X509(c, nullptr);
    if (n <= 0) continue;
    std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(c, &p);
    out.push_back(std::move(der));
  }
  return out;
}

std::uint16_t TlsConn::Version() const {
  std::lock_guard lock(mu_);
  return static_cast<std::uint16_t>(SSL_version(ssl_));
}

std::string TlsConn::CipherName() const {
  std::lock_guard lock(mu_);
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  return c ? SSL_CIPHER_standard_name(c) : "";
}

std::string TlsConn::Alpn() const {
  std::lock_guard lock(mu_);
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  // The selected name is not null-terminated, so its length is passed; `p` stays null when no
  // protocol was agreed.
  return p ? std::string(reinterpret_cast<const char*>(p), n) : "";
}

core::Result<std::unique_ptr<TlsConn>> TlsClient(std::unique_ptr<TcpConn> tcp,
                                                 const TlsClientOptions& options,
                                                 Deadline deadline) {
  auto ctx = NewGatewayContext(options.verify);
  SSL* ssl = ctx ? SSL_new(ctx->get()) : nullptr;
  core::Status ready = ctx ? core::Status{} : core::Status(std::unexpected(ctx.error()));
  if (ready && !ssl) ready = core::Fail("tls: create connection: " + QueuedError());
  if (ready && options.verify) ready = SetVerifyParams(SSL_get0_param(ssl), options.server_name);
  if (!ready) {
    SSL_free(ssl);
    tcp->Close();
    return std::unexpected(ready.error());
  }
  SSL_set_connect_state(ssl);
  auto io = std::make_unique<TlsSocketIo>();
  io->capture = options.sent_during_handshake;
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(tcp), ssl, std::move(io)));
  // Goes before the stream does.
  std::optional<AttemptStop::Hook> interrupt;
  if (options.stop) interrupt.emplace(*options.stop, [c = conn.get()] { c->Close(); });
  if (auto ok = conn->Handshake(deadline); !ok) {
    conn->Close();
    return std::unexpected(ok.error());
  }
  if (const std::uint16_t v = conn->Version(); v < TLS1_2_VERSION) {
    conn->Close();
    return core::Fail(fmt::format(
        "tls handshake: the server chose {}; TLS 1.2 or newer is required", ProtocolName(v)));
  }
  return conn;
}

core::Result<std::unique_ptr<TlsConn>> TlsServer(std::unique_ptr<TcpConn> tcp, ssl_ctx_st* ctx,
                                                 Deadline deadline) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    tcp->Close();
    return core::Fail("tls: create connection: " + QueuedError());
  }
  SSL_set_accept_state(ssl);
  // The fresh TlsSocketIo has a null `capture`, so nothing is recorded. Unlike TlsClient, this
  // side adds no version check of its own; the limits come from `ctx`.
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(tcp), ssl, std::make_unique<TlsSocketIo>()));
  if (auto ok = conn->Handshake(deadline); !ok) {
    conn->Close();
    return std::unexpected(ok.error());
  }
  return conn;
}

}  // namespace hushway::net
