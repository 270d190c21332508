/*
 * Runs the server end of TLS over a net::Conn, with OpenSSL working on two memory buffers. Load
 * prepares the context, and Accept completes the handshake before it hands out a stream. Feed
 * carries received bytes from the raw stream to OpenSSL and Flush carries its output back;
 * Handshake and Read alternate the two until OpenSSL has what it needs. No raw read or write
 * happens under ssl_mu_, so a reader waiting for the peer does not hold up a writer.
 */
#include "tools/gateway/tls_server.h"

#include <array>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace hushway::gateway {
namespace {

core::Error TlsError(std::string_view what) {
  // Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so that a
  // later failure is not reported with a leftover cause. With an empty queue the text is just
  // `what`, as in "tls: handshake".
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return core::Error("tls: " + std::string(what));
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return core::Error("tls: " + std::string(what) + ": " + buf.data());
}

}  // namespace

core::Result<std::unique_ptr<TlsServerContext>> TlsServerContext::Load(const std::string& certFile,
                                                                       const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return core::Fail(TlsError("new context"));
  // Owns the context from here on, so each failing return below frees it.
  std::unique_ptr<TlsServerContext> out(new TlsServerContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return core::Fail(TlsError("load certificate " + certFile));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return core::Fail(TlsError("load key " + keyFile));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) return core::Fail(TlsError("key does not match"));
  return out;
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

core::Result<std::unique_ptr<TlsServerConn>> TlsServerConn::Accept(const TlsServerContext& ctx,
                                                                   std::unique_ptr<net::Conn> raw,
                                                                   core::Duration limit) {
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) return core::Fail(TlsError("new session"));
  std::unique_ptr<TlsServerConn> conn(new TlsServerConn(ssl, std::move(raw)));
  // Set once and not renewed inside the handshake loop, so a client sending slowly gets no extra
  // time with each read.
  conn->SetReadDeadline(net::After(limit));
  conn->SetWriteDeadline(net::After(limit));
  if (auto ok = conn->Handshake(); !ok) return std::unexpected(ok.error());
  // The handshake limit must not carry over to the stream's later reads and writes.
  conn->SetReadDeadline(net::kNoDeadline);
  conn->SetWriteDeadline(net::kNoDeadline);
  return conn;
}

TlsServerConn::TlsServerConn(SSL* ssl, std::unique_ptr<net::Conn> raw)
    : raw_(std::move(raw)), ssl_(ssl), in_(BIO_new(BIO_s_mem())), out_(BIO_new(BIO_s_mem())) {
  // An empty input buffer means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(in_, -1);
  // Hands both buffers to the session, which is why the destructor frees only ssl_.
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
}

TlsServerConn::~TlsServerConn() {
  raw_->Close();
  SSL_free(ssl_);
}

core::Status TlsServerConn::Handshake() {
  while (true) {
    int rc, err;
    {
      std::lock_guard lock(ssl_mu_);
      rc = SSL_do_handshake(ssl_);
      // Must follow the call on the same thread and under the same lock, because it looks at the
      // session's state and the thread's error queue.
      err = SSL_get_error(ssl_, rc);
    }
    // Sent before any wait for input, or both ends could wait for each other. It also comes before
    // the result is judged, so an alert about a failed handshake still goes out.
    if (auto ok = Flush(); !ok) return ok;
    if (rc == 1) return {};
    if (err != SSL_ERROR_WANT_READ) return core::Fail(TlsError("handshake"));
    if (auto ok = Feed(); !ok) return ok;
  }
}

core::Status TlsServerConn::Flush() {
  // Held from draining the buffer until the raw write ends. Otherwise a reader and a writer
  // flushing together could put their records on the stream in the wrong order.
  std::lock_guard wlock(write_mu_);
  std::string pending;
  {
    std::lock_guard lock(ssl_mu_);
    std::array<char, 16384> buf;
    int n;
    // Drains in chunks: 40000 pending bytes take reads of 16384, 16384 and 7232, and the read of
    // the then empty buffer ends the loop.
    while ((n = BIO_read(out_, buf.data(), static_cast<int>(buf.size()))) > 0) {
      pending.append(buf.data(), n);
    }
  }
  if (pending.empty()) return {};
  return net::WriteString(*raw_, pending);
}

core::Status TlsServerConn::Feed() {
  std::array<std::uint8_t, 16384> buf;
  auto n = raw_->Read(buf);
  if (!n) return std::unexpected(n.error());
  std::lock_guard lock(ssl_mu_);
  BIO_write(in_, buf.data(), static_cast<int>(*n));
  return {};
}

core::Result<std::size_t> TlsServerConn::Read(std::span<std::uint8_t> buf) {
  std::lock_guard rlock(read_mu_);
  while (true) {
    std::size_t got = 0;
    int rc, err;
    {
      std::lock_guard lock(ssl_mu_);
      rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
      err = SSL_get_error(ssl_, rc);
    }
    // Reading may produce records to send (alerts, tickets, key updates).
    if (auto ok = Flush(); !ok) return std::unexpected(ok.error());
    if (rc == 1) return got;
    if (err == SSL_ERROR_ZERO_RETURN) return std::unexpected(net::EndOfStreamError());
    if (err != SSL_ERROR_WANT_READ) return core::Fail(TlsError("read"));
    // Reached only when OpenSSL lacks a complete record; one that spans several raw reads takes
    // several rounds.
    if (auto ok = Feed(); !ok) return std::unexpected(ok.error());
  }
}

core::Status TlsServerConn::Write(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  {
    std::lock_guard wlock(write_mu_);
    std::lock_guard lock(ssl_mu_);
    std::size_t written = 0;
    // The output buffer grows as needed, so a write completes at once.
    if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1) {
      return core::Fail(TlsError("write"));
    }
  }
  // The locks are released first because Flush takes write_mu_ itself and the mutex is not
  // recursive. Another thread's Flush may already have taken these records, and then this one
  // finds nothing to send.
  return Flush();
}

}  // namespace hushway::gateway
