// The gateway's TLS side: a server context loaded from PEM files, and a server stream over an
// accepted connection. OpenSSL runs on memory buffers and never touches the socket, so one
// thread can read while another writes (the tunnel's reader and its dead-peer timer).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "engine/net/conn.h"

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace hushway::gateway {

class TlsServerContext {
 public:
  // `certFile` holds the leaf certificate (and any chain after it), `keyFile` its key.
  static core::Result<std::unique_ptr<TlsServerContext>> Load(const std::string& certFile,
                                                              const std::string& keyFile);
  ~TlsServerContext();
  ssl_ctx_st* get() const { return ctx_; }

 private:
  explicit TlsServerContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

class TlsServerConn final : public net::Conn {
 public:
  // Takes `raw`; the context must outlive the stream.
  static core::Result<std::unique_ptr<TlsServerConn>> Accept(const TlsServerContext& ctx,
                                                             std::unique_ptr<net::Conn> raw,
                                                             core::Duration limit);
  ~TlsServerConn() override;

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  core::Status Write(std::span<const std::uint8_t> data) override;
  void SetReadDeadline(net::Deadline d) override { raw_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { raw_->SetWriteDeadline(d); }
  void Close() override { raw_->Close(); }
  std::optional<net::SocketAddr> RemoteAddr() const override { return raw_->RemoteAddr(); }

 private:
  TlsServerConn(ssl_st* ssl, std::unique_ptr<net::Conn> raw);
  core::Status Handshake();
  // Moves what OpenSSL wrote into its output buffer onto the raw stream.
  core::Status Flush();
  // Reads once from the raw stream into OpenSSL's input buffer.
  core::Status Feed();

  std::unique_ptr<net::Conn> raw_;
  // Lock order: read_mu_, then write_mu_, then ssl_mu_.
  std::mutex read_mu_;   // one reader at a time
  std::mutex write_mu_;  // keeps records in order on raw_
  std::mutex ssl_mu_;    // guards ssl_ and its two memory buffers
  ssl_st* ssl_;
  bio_st* in_;   // owned by ssl_
  bio_st* out_;  // owned by ssl_
};

}  // namespace hushway::gateway
