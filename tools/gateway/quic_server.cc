/*
 * Serves QUIC on one UDP socket from one thread, as a second way for a tunnel's packets. Each
 * round of Loop waits for input or a timer, passes what arrived to the connections, lets them
 * write, and then hands received tunnel packets to the packet side. On its one stream a client
 * sends a session token to attach a tunnel, then ACTIVATE, after which datagrams carry the
 * tunnel's packets both ways; without an attach function the server can simply echo. Tunnel
 * threads send directly on a connection, so connections are used under the state mutex.
 */
#include "tools/gateway/quic_server.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/log.h"
#include "engine/quic/datagram_flight.h"
#include "engine/quic/ngtcp2_addr.h"
#include "engine/quic/random.h"
#include "engine/net/http_response.h"
#include "engine/quic/send_buffer.h"

namespace hushway::gateway {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using quic::Ngtcp2Addr;

// Length of the connection ids Init makes. A short-header packet does not say how long its id is,
// so Dispatch must parse with this same number or it would find no connection for the packet.
constexpr std::size_t kScidLength = 16;
// The largest UDP payload sent. Init gives ngtcp2 the same limit that sizes the packet buffers
// here.
constexpr std::size_t kMaxPacket = 1452;
// Bounds one call of Write, so a connection with a long queue cannot hold up the others.
// SendDatagrams takes a full batch as the sign that more may go.
constexpr int kMaxPacketsPerRound = 64;

// ngtcp2 counts in nanoseconds and needs times that never go back, hence the steady clock. Its
// expiry times are on the same scale, so they compare directly with this value.
ngtcp2_tstamp NowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void Random(uint8_t* p, std::size_t n) { quic::RandomBytes({p, n}); }

// Owns the credentials that the TLS sessions merely point to, so it must outlive them: ~Impl
// clears the connections in its body, before this member is destroyed.
struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Credentials() {
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }
};

core::Result<std::unique_ptr<Credentials>> LoadCredentials(const QuicServerOptions& o) {
  auto c = std::make_unique<Credentials>();
  if (int rv = gnutls_certificate_allocate_credentials(&c->cred); rv != 0) {
    return core::Fail(fmt::format("quic server: {}", gnutls_strerror(rv)));
  }
  int rv = 0;
  // PEM text in memory wins over file names: once cert_pem is set, the key comes from key_pem too
  // and neither file is read.
  if (!o.cert_pem.empty()) {
    const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(o.cert_pem.data())),
                              static_cast<unsigned>(o.cert_pem.size())};
    const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(o.key_pem.data())),
                             static_cast<unsigned>(o.key_pem.size())};
    rv = gnutls_certificate_set_x509_key_mem(c->cred, &cert, &key, GNUTLS_X509_FMT_PEM);
  } else {
    rv = gnutls_certificate_set_x509_key_file(c->cred, o.cert_file.c_str(), o.key_file.c_str(),
                                              GNUTLS_X509_FMT_PEM);
  }
  if (rv < 0) {
    return core::Fail(fmt::format("quic server: loading the certificate and key failed: {}",
                                  gnutls_strerror(rv)));
  }
  return c;
}

// The connection's one stream: the line being received and what waits to be sent.
struct LineStream {
  // -1 until the client's first stream data; 0 cannot mark "none", as it is a valid stream id.
  int64_t id = -1;
  std::string line;  // received bytes not yet ended by a line feed
  quic::SendBuffer send;
  // fin_wanted asks for the end of our side; fin_sent is set once a packet has taken the last byte
  // with the FIN. Without the second flag Write would offer the finished stream on every pass.
  bool fin_wanted = false, fin_sent = false;
  void Send(std::string_view text) { send.Append(Bytes(text.begin(), text.end())); }
};

// Packets from attached clients, handed to the packet side once the lock is released. Their
// bytes share one buffer that is kept from round to round: a burst of thousands of datagrams
// would otherwise cost an allocation each and make the heap grow and shrink every round.
class InboundPackets {
 public:
  void Add(const std::shared_ptr<Tunnel>& tunnel, std::span<const uint8_t> packet) {
    // Stores an offset and not a pointer, because the insert below may move the buffer. The
    // shared_ptr keeps the tunnel alive until delivery, even if its connection goes in the same
    // round.
    entries_.push_back({tunnel, bytes_.size(), packet.size()});
    bytes_.insert(bytes_.end(), packet.begin(), packet.end());
  }
  // Hands each tunnel's run of packets over together, in arrival order.
  template <typename F>  // void(std::span<const std::span<const uint8_t>> run, Tunnel&)
  void ForEachRun(F&& f) {
    // The spans are made here, when the buffer has stopped growing, so f must not call Add on this
    // object. A run ends where the next entry has another tunnel: packets for A, A, B, A give
    // three calls, with two, one and one packets.
    runs_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      runs_.push_back(std::span(bytes_).subspan(entries_[i].at, entries_[i].size));
      if (i + 1 == entries_.size() || entries_[i + 1].tunnel != entries_[i].tunnel) {
        f(runs_, *entries_[i].tunnel);
        runs_.clear();
      }
    }
  }
  void Clear() {
    entries_.clear();
    bytes_.clear();
  }

 private:
  struct Entry {
    std::shared_ptr<Tunnel> tunnel;
    std::size_t at, size;
  };
  std::vector<Entry> entries_;
  Bytes bytes_;
  std::vector<std::span<const uint8_t>> runs_;
};

constexpr std::size_t kMinPacket = 20;  // shorter datagrams are late probe echoes

// Whether the server still serves; its senders check this before touching it.
struct Liveness {
  // A sender holds this for its whole call. Once ~Impl has taken it and cleared `serving`, no
  // sender is inside the server and later ones turn back.
  std::mutex mu;
  bool serving = true;  // guarded by mu
};

}  // namespace

// What the serving thread, the tunnels' senders and the public calls share. Locks are taken in the
// order alive->mu, state, mu: a sender takes the first two, and connection code running under
// state takes mu to count or record an error. The opposite order could deadlock.
struct QuicServer::Impl {
  class Conn;

  QuicServerOptions options;
  std::unique_ptr<Credentials> credentials;
  std::string priority;
  // Owned from the moment Start stores it, so ~Impl closes it on Start's later error returns as
  // well.
  net::sys::Handle socket = net::sys::kInvalidHandle;
  net::SocketAddr local;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> datagrams{0};
  bool segmenting = true;  // guarded by state; until the system refuses a segmented send
  std::thread thread;
  // The connections' state: every Conn and its ngtcp2 connection.
  std::mutex state;
  // Shared with the senders, so the mutex they lock first still exists when the server is gone.
  const std::shared_ptr<Liveness> alive = std::make_shared<Liveness>();
  // Connection ids (ours and the client's first) to connections; guarded by state.
  std::map<Bytes, std::shared_ptr<Conn>> conns;
  InboundPackets inbound;  // guarded by state

  // Separate from state, so Handshakes and Errors can answer while a round works on the
  // connections.
  mutable std::mutex mu;
  int handshakes = 0;               // guarded by mu
  std::vector<std::string> errors;  // guarded by mu

  ~Impl();

  void Loop();
  void Dispatch(std::span<const uint8_t> data, const net::SocketAddr& from);
  // Runs of packets of one size (a shorter one may end a run) leave in one segmented send
  // where the system has it.
  void Send(const std::vector<Bytes>& packets, const net::SocketAddr& to) {
    if (Losing()) return;
    Bytes run;
    // Groups neighbours without reordering. Sizes 1452, 1452, 300, 1452 give a run of 3204 bytes
    // with segment 1452, closed by the shorter packet, and then a run of one. A larger packet
    // cannot join a run, since every segment but the last must have the same size.
    for (std::size_t i = 0; i < packets.size();) {
      const std::size_t segment = packets[i].size();
      run.clear();
      for (; i < packets.size() && packets[i].size() == segment; ++i) {
        run.insert(run.end(), packets[i].begin(), packets[i].end());
      }
      if (i < packets.size() && packets[i].size() < segment) {
        run.insert(run.end(), packets[i].begin(), packets[i].end());
        ++i;
      }
      SendRun(run, segment, to);
    }
  }
  void SendRun(std::span<const uint8_t> run, std::size_t segment, const net::SocketAddr& to) {
    if (segmenting && run.size() > segment) {
      const auto sent = net::sys::SendSegments(socket, run, segment, to);
      // Any failure other than "unsupported" drops the run, as UDP may lose it anyway. When the
      // system lacks segmented sends, the flag goes off for good and this same run continues
      // below, one packet at a time.
      if (sent || !sent.error().Is(core::ErrorKind::kUnsupported)) return;
      segmenting = false;
    }
    for (std::size_t at = 0; at < run.size(); at += segment) {
      (void)net::sys::SendTo(socket, run.subspan(at, std::min(segment, run.size() - at)), to);
    }
  }
  // As a filter on the path would: no acknowledgement, nothing at all gets through.
  bool Losing() const { return options.faults != nullptr && options.faults->loseUdp.load(); }
  void Error(std::string text) {
    core::dbgf("quic server: {}", text);
    std::lock_guard lock(mu);
    errors.push_back(std::move(text));
  }
  void Handshake() {
    std::lock_guard lock(mu);
    ++handshakes;
  }
};

// One client's connection, used with Impl::state held. ngtcp2 and GnuTLS keep pointers into it, so
// it must stay at one address, which the shared_ptr in conns provides. Once done_ is set, Read,
// HandleExpiry and Shutdown return early, and Write gives out at most the waiting close packet.
class QuicServer::Impl::Conn {
 public:
  Conn(Impl* server, const net::SocketAddr& remote)
      : server_(server), remote_(remote), local_addr_(server->local), remote_addr_(remote) {
    // The ngtcp2 crypto helpers get from the TLS session to the connection through this. It reads
    // conn_ when called, because Init creates the connection after this constructor has run.
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Conn*>(ref->user_data)->conn_;
    };
    ref_.user_data = this;
  }
  ~Conn();  // hands an attached tunnel's packets back to its stream

  core::Status Init(const ngtcp2_pkt_hd& hd);
  // False once the connection is over and can be forgotten.
  bool Read(std::span<const uint8_t> data);
  bool HandleExpiry(ngtcp2_tstamp now);
  std::vector<Bytes> Write();
  // Queues the leading packets that a datagram can carry for the client and sends what can go;
  // says how many it took. The caller holds state.
  std::size_t SendDatagrams(std::span<const std::span<const uint8_t>> packets);
  // Ends the connection with an application close the client hears at once.
  std::vector<Bytes> Shutdown();
  ngtcp2_tstamp Expiry() const { return conn_ ? ngtcp2_conn_get_expiry(conn_) : UINT64_MAX; }
  const Bytes& scid() const { return scid_; }
  const net::SocketAddr& remote() const { return remote_; }

 private:
  static Conn* Self(void* p) { return static_cast<Conn*>(p); }
  void Close(int liberr);
  void OnStreamData(int64_t id, std::span<const uint8_t> data, bool fin);
  void OnLine(const std::string& line);
  void OnDatagram(std::span<const uint8_t> d);
  // What one datagram may carry: a short-header packet of ours as large as the path takes,
  // less its header, packet number, AEAD tag and the frame's type and length, within the
  // client's frame limit.
  std::size_t MaxDatagram() const {
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    // The client's limits arrive in the handshake. Before that the answer is 0, so SendDatagrams
    // takes no packet that has any bytes.
    if (remote == nullptr) return 0;
    // With an 8-byte client id this is 1 + 8 + 4 + 16 + 3 = 32, so a path that takes 1452 bytes
    // leaves 1420 for the datagram.
    const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16 + 3;
    const std::size_t packet = std::min<uint64_t>(
        ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), remote->max_udp_payload_size);
    // The client's limit covers the frame's type and length too. A client that accepts no
    // datagrams announces 0, and the test keeps the unsigned subtraction from wrapping.
    const std::size_t byFrame = remote->max_datagram_frame_size > 3
                                    ? static_cast<std::size_t>(remote->max_datagram_frame_size - 3)
                                    : 0;
    return std::min(packet > overhead ? packet - overhead : 0, byFrame);
  }
  bool Faulty(std::atomic<bool> Faults::*fault) const {
    return server_->options.faults != nullptr && (server_->options.faults->*fault).load();
  }

  Impl* server_;
  net::SocketAddr remote_;
  Ngtcp2Addr local_addr_;
  Ngtcp2Addr remote_addr_;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  Bytes scid_;
  LineStream stream_;
  std::deque<Bytes> datagrams_;
  // Made by Close and given out once by Write, so a failed connection still tells the client why
  // it ended.
  Bytes close_packet_;
  bool done_ = false;
  // The datagram path: the session's tunnel once attached, and whether it was activated.
  std::shared_ptr<Tunnel> tunnel_;
  std::optional<std::uint64_t> activation_;  // the tunnel's key while packets go by us
};

QuicServer::Impl::Conn::~Conn() {
  // Runs with state held, as connections leave conns under it. A tunnel that was attached but
  // never activated has no sender here to stop.
  if (tunnel_ && activation_) {
    tunnel_->StopDatagrams(*activation_);
    core::logf("gateway: quic datagram path closed for {}", tunnel_->address().ToString());
  }
  // Either may still be null, since Init can fail before it has made them.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
}

void QuicServer::Impl::Conn::OnStreamData(int64_t id, std::span<const uint8_t> data, bool fin) {
  LineStream& s = stream_;
  // The first stream that brings data becomes the line stream; data on another stream is ignored.
  if (s.id == -1) s.id = id;
  if (s.id != id) return;
  s.line.append(reinterpret_cast<const char*>(data.data()), data.size());
  // One delivery may hold several lines or part of one: "ab\ncd" handles "ab\n" and keeps "cd" for
  // later. The line feed stays on the line, so an echo returns the exact bytes.
  for (std::size_t nl; (nl = s.line.find('\n')) != std::string::npos;) {
    std::string line = s.line.substr(0, nl + 1);
    s.line.erase(0, nl + 1);
    if (server_->options.attach) {
      OnLine(line);
    } else if (server_->options.echo) {
      s.Send(line);
    }
  }
  // The client is done sending. An echo server returns an unfinished last line as it is; in attach
  // mode such a rest is dropped, because commands need their line feed. Our side then ends too,
  // after what is queued.
  if (fin) {
    if (!server_->options.attach && server_->options.echo && !s.line.empty()) s.Send(s.line);
    s.line.clear();
    s.fin_wanted = true;
  }
}

void QuicServer::Impl::Conn::OnLine(const std::string& line) {
  const std::string text(net::TrimSpace(line));
  // Until a tunnel is attached, a line is taken as the session token. A refusal is answered with
  // ERR and the end of our side, and no tunnel is kept.
  if (!tunnel_) {
    std::shared_ptr<Tunnel> t = Faulty(&Faults::refuseAttach) ? nullptr : server_->options.attach(text);
    if (!t) {
      core::logf("gateway: quic attach refused");
      stream_.Send("ERR unknown or expired session\n");
      stream_.fin_wanted = true;
      return;
    }
    tunnel_ = std::move(t);
    core::logf("gateway: quic attached to tunnel {}", tunnel_->address().ToString());
    stream_.Send("OK\n");
    return;
  }
  // After attaching, this is the one command known; other lines are ignored, and so is a second
  // ACTIVATE, as activation_ is already set.
  if (text == "ACTIVATE" && !activation_) {
    // The tunnel's threads may hold a copy of this sender after the server is gone: it checks
    // that the server still lives before it touches anything of it.
    Impl* server = server_;
    // Looked up by id to get at the shared_ptr that conns holds, so the connection must be
    // registered before it reads. The pointer is weak because the connection holds the tunnel: a
    // strong one in the tunnel's sender would keep both alive.
    std::weak_ptr<Conn> self = server_->conns.at(scid_);
    std::shared_ptr<Liveness> alive = server_->alive;
    activation_ = tunnel_->UseDatagrams(
        [server, self, alive](std::span<const std::span<const uint8_t>> packets) -> std::size_t {
          std::lock_guard up(alive->mu);
          // Returning 0 says that no packet was taken, so the tunnel still has them all. The same
          // answer is given below when the connection has gone.
          if (!alive->serving) return 0;
          std::lock_guard lock(server->state);
          auto c = self.lock();
          return c ? c->SendDatagrams(packets) : 0;
        });
    core::logf("gateway: quic datagram path active for {}", tunnel_->address().ToString());
  }
}

// Runs inside ngtcp2's packet reading, so it only queues: tunnel packets for the end of the round,
// echoes for the next Write. The counter comes first and so includes datagrams that are then
// dropped.
void QuicServer::Impl::Conn::OnDatagram(std::span<const uint8_t> d) {
  server_->datagrams.fetch_add(1, std::memory_order_relaxed);
  if (Faulty(&Faults::blockUdp)) return;
  if (activation_) {
    if (d.size() >= kMinPacket) server_->inbound.Add(tunnel_, d);
    return;
  }
  // Before activation a datagram is a probe, and its echo shows the client that the path works
  // both ways. In attach mode this does not depend on the echo option.
  const bool echo = server_->options.attach ? !Faulty(&Faults::silentUdp) : server_->options.echo;
  if (echo) datagrams_.emplace_back(d.begin(), d.end());
}

std::size_t QuicServer::Impl::Conn::SendDatagrams(std::span<const std::span<const uint8_t>> packets) {
  // The result tells the tunnel how many packets are dealt with. A finished connection takes none,
  // while the faults below claim all of them, so that the loss stays hidden from the tunnel.
  if (done_) return 0;
  // Dropped as a filter on the path would drop them: the client must notice by itself.
  if (Faulty(&Faults::blockUdp) || Faulty(&Faults::silentUdp)) return packets.size();
  const std::size_t largest = MaxDatagram();
  std::size_t taken = 0;
  // Stops at the first packet that is too large, to keep the order. With room for 1420 bytes,
  // sizes 1400, 1420, 1500, 100 give 2, and the last two stay with the caller.
  for (; taken < packets.size() && packets[taken].size() <= largest; ++taken) {
    datagrams_.emplace_back(packets[taken].begin(), packets[taken].end());
  }
  // A round writes a bounded number of packets; what congestion control holds back waits for
  // the next acknowledgements.
  std::vector<Bytes> out;
  // A full batch means Write stopped at its own bound, so it is called again: 150 large datagrams
  // leave as 64, 64 and 22 if the congestion window allows. A shorter batch means nothing more can
  // go now.
  do {
    out = Write();
    server_->Send(out, remote_);
  } while (out.size() == kMaxPacketsPerRound && !datagrams_.empty());
  return taken;
}

std::vector<Bytes> QuicServer::Impl::Conn::Shutdown() {
  if (done_) return {};
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  Bytes pkt(kMaxPacket);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pkt.data(),
                                                            pkt.size(), &ccerr, NowTs());
  // Set even when no close packet could be written. conns lists a connection under two ids, so
  // callers that walk it come here twice, and the second call must send nothing.
  done_ = true;
  if (n <= 0) return {};
  pkt.resize(static_cast<std::size_t>(n));
  return {std::move(pkt)};
}

// Builds the ngtcp2 connection and its TLS session from the client's first packet. On failure the
// caller drops the Conn, and its destructor frees whatever was made.
core::Status QuicServer::Impl::Conn::Init(const ngtcp2_pkt_hd& hd) {
  scid_.resize(kScidLength);
  Random(scid_.data(), scid_.size());
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, scid_.data(), scid_.size());

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the times passed to later calls.
  settings.initial_ts = NowTs();
  settings.max_tx_udp_payload_size = kMaxPacket;
  // Full-size packets from the start: the tunnel's MTU is pushed with that in mind, and a
  // packet size still waiting for path MTU discovery would hold every larger datagram back.
  settings.no_tx_udp_payload_size_shaping = 1;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The client compares this with the id it chose for its first packet and gives up the handshake
  // when they differ.
  params.original_dcid = hd.dcid;
  params.initial_max_streams_bidi = 1;  // one stream per connection
  params.initial_max_stream_data_bidi_remote = 1 << 20;
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_data = 16 << 20;
  // After this much silence ngtcp2 reports an idle close, which HandleExpiry turns into a quiet
  // end without a packet.
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  // A value above zero is what tells the client that it may send datagrams at all.
  params.max_datagram_frame_size = 65536;
  params.stateless_reset_token_present = 1;
  Random(params.stateless_reset_token, sizeof params.stateless_reset_token);

  // ngtcp2 0.12 fills this struct by position: declaration order, every member named.
  static constexpr ngtcp2_callbacks kCallbacks = {
      .client_initial = nullptr,
      .recv_client_initial = ngtcp2_crypto_recv_client_initial_cb,
      .recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb,
      .handshake_completed =
          [](ngtcp2_conn*, void* p) {
            Self(p)->server_->Handshake();
            return 0;
          },
      .recv_version_negotiation = nullptr,
      .encrypt = ngtcp2_crypto_encrypt_cb,
      .decrypt = ngtcp2_crypto_decrypt_cb,
      .hp_mask = ngtcp2_crypto_hp_mask_cb,
      .recv_stream_data =
          [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
             size_t len, void* p, void*) {
            // OnStreamData copies the bytes, so the credit goes back at once, for the stream and
            // for the whole connection. Without this the client would stall after the first 1 MiB
            // of stream data.
            ngtcp2_conn_extend_max_stream_offset(conn, id, len);
            ngtcp2_conn_extend_max_offset(conn, len);
            Self(p)->OnStreamData(id, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
            return 0;
          },
      .acked_stream_data_offset =
          [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* p, void*) {
            // Passes the end of the acknowledged range: offset 100 with 20 bytes gives 120.
            if (Self(p)->stream_.id == id) Self(p)->stream_.send.Ack(offset + len);
            return 0;
          },
      .stream_open = nullptr,
      .stream_close = nullptr,
      .recv_stateless_reset = nullptr,
      .recv_retry = nullptr,
      .extend_max_local_streams_bidi = nullptr,
      .extend_max_local_streams_uni = nullptr,
      .rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); },
      .get_new_connection_id =
          [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
            Random(cid->data, len);
            cid->datalen = len;
            Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
            return 0;
          },
      .remove_connection_id = nullptr,
      .update_key = ngtcp2_crypto_update_key_cb,
      .path_validation = nullptr,
      .select_preferred_addr = nullptr,
      .stream_reset = nullptr,
      .extend_max_remote_streams_bidi = nullptr,
      .extend_max_remote_streams_uni = nullptr,
      .extend_max_stream_data = nullptr,
      .dcid_status = nullptr,
      .handshake_confirmed = nullptr,
      .recv_new_token = nullptr,
      .delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb,
      .delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
      .recv_datagram =
          [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* p) {
            Self(p)->OnDatagram({data, len});
            return 0;
          },
      .ack_datagram = nullptr,
      .lost_datagram = nullptr,
      .get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb,
      .stream_stop_sending = nullptr,
      .version_negotiation = ngtcp2_crypto_version_negotiation_cb,
      .recv_rx_key = nullptr,
      .recv_tx_key = nullptr,
      .early_data_rejected = nullptr,
  };

  const ngtcp2_path path = quic::MakePath(local_addr_, remote_addr_);
  // The ids swap roles here: the client's source id is the one we send to, and ours is the one it
  // will use. The last argument is the `p` that the callbacks turn back into this Conn.
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &kCallbacks,
                                      &settings, &params, nullptr, this);
      rv != 0) {
    return core::Fail(fmt::format("quic server: {}", ngtcp2_strerror(rv)));
  }
  if (int rv = gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return core::Fail(fmt::format("quic server: {}", gnutls_strerror(rv)));
  }
  std::vector<gnutls_datum_t> alpn;
  for (const std::string& p : server_->options.alpn) {
    alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                    static_cast<unsigned>(p.size())});
  }
  const char* bad = nullptr;
  // The credentials are borrowed and not copied. With mandatory ALPN, a client that shares no
  // protocol with the list fails the handshake.
  if (gnutls_priority_set_direct(session_, server_->priority.c_str(), &bad) != 0 ||
      gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, server_->credentials->cred) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(session_) != 0 ||
      gnutls_alpn_set_protocols(session_, alpn.data(), static_cast<unsigned>(alpn.size()),
                                GNUTLS_ALPN_MANDATORY) != 0) {
    return core::Fail(fmt::format("quic server: setting up TLS failed{}{}", bad ? " at " : "",
                                  bad ? bad : ""));
  }
  // Ties the two halves together: the session finds the connection through ref_, and the
  // connection drives the session as its TLS handle. Both are needed before the first packet is
  // read.
  gnutls_session_set_ptr(session_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

// False means the connection has ended, and the caller should then send what Write returns. A
// packet that ngtcp2 discards does not end it.
bool QuicServer::Impl::Conn::Read(std::span<const uint8_t> data) {
  if (done_) return false;
  const ngtcp2_path path = quic::MakePath(local_addr_, remote_addr_);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), NowTs());
  if (rv == 0 || rv == NGTCP2_ERR_DISCARD_PKT) return true;
  // The client has closed, so nothing may be sent back and no close packet is made. It counts as
  // an error only before the handshake is complete; later it is the normal end.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    if (!ngtcp2_conn_get_handshake_completed(conn_)) {
      server_->Error(fmt::format("the client closed the connection during the handshake (error {:#x})",
                                 ccerr.error_code));
    }
    done_ = true;
    return false;
  }
  Close(rv);
  return false;
}

void QuicServer::Impl::Conn::Close(int liberr) {
  ngtcp2_connection_close_error ccerr;
  // A TLS failure is sent as its alert, so the client learns the TLS reason; other failures are
  // mapped from the library's error code.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    server_->Error(fmt::format("TLS handshake failed (alert {})", alert));
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    server_->Error(fmt::format("connection failed: {}", ngtcp2_strerror(liberr)));
  }
  close_packet_.resize(kMaxPacket);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                                            close_packet_.size(), &ccerr, NowTs());
  // Stays empty when ngtcp2 has nothing to write, and Write then sends no close.
  close_packet_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  done_ = true;
}

// False once the connection is over, for whatever reason. Loop asks once per id, so a closed
// connection answers false for its second id as well and both are dropped.
bool QuicServer::Impl::Conn::HandleExpiry(ngtcp2_tstamp now) {
  if (done_) return false;
  if (Expiry() > now) return true;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) return true;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    done_ = true;
  } else {
    Close(rv);
  }
  return false;
}

std::vector<Bytes> QuicServer::Impl::Conn::Write() {
  std::vector<Bytes> out;
  // The close packet goes out once; the clear makes sure of it, as a moved-from vector need not be
  // empty.
  if (done_) {
    if (!close_packet_.empty()) out.push_back(std::move(close_packet_));
    close_packet_.clear();
    return out;
  }
  const ngtcp2_tstamp ts = NowTs();
  if (!datagrams_.empty()) quic::KeepDatagramFlightRecoverable(conn_);
  for (int i = 0; i < kMaxPacketsPerRound; ++i) {
    Bytes pkt(kMaxPacket);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = 0;
    LineStream& s = stream_;
    if (!datagrams_.empty() && datagrams_.front().size() > MaxDatagram()) {
      datagrams_.pop_front();  // no packet can carry it: lost, as on a path with a smaller MTU
      continue;
    }
    // Datagrams go before stream data, and the stream is offered only when none is queued. Either
    // call also lets ngtcp2 add acknowledgements and handshake data to the packet.
    if (!datagrams_.empty()) {
      int accepted = 0;
      ngtcp2_vec v{datagrams_.front().data(), datagrams_.front().size()};
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, pkt.data(), pkt.size(), &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
      // A packet may be written without the datagram, for instance when congestion control allows
      // just acknowledgements. The datagram then stays at the front for another try.
      if (accepted) datagrams_.pop_front();
    } else if (s.id != -1 && (s.send.written < s.send.end || (s.fin_wanted && !s.fin_sent))) {
      ngtcp2_vec v[16];
      const std::size_t nv = s.send.Unsent(v, 16);
      uint64_t offered = 0;
      for (std::size_t k = 0; k < nv; ++k) offered += v[k].len;
      // The FIN goes along only when this offer reaches the end of the queue: 10 bytes written, 30
      // offered and an end at 40 qualify. If more than 16 pieces wait, the offer falls short and
      // the FIN comes with a later packet.
      const bool fin = s.fin_wanted && s.send.written + offered == s.send.end;
      ngtcp2_ssize accepted = -1;
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, pkt.data(), pkt.size(), &accepted,
                                    fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE,
                                    s.id, v, nv, ts);
      // The stream cannot take data now, but the connection may still owe acknowledgements or
      // other frames, so a packet without stream data is written instead.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, pkt.data(), pkt.size(), ts);
      } else if (accepted >= 0) {
        s.send.written += static_cast<uint64_t>(accepted);
        // ngtcp2 may accept less than was offered and then leaves the FIN out, so it counts as
        // sent only when all bytes went.
        if (fin && s.send.written == s.send.end) s.fin_sent = true;
      }
    } else {
      n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, pkt.data(), pkt.size(), ts);
    }
    if (n < 0) {
      Close(static_cast<int>(n));
      if (!close_packet_.empty()) out.push_back(std::move(close_packet_));
      close_packet_.clear();
      break;
    }
    // Nothing is left to send, or congestion control or pacing forbids it for now; an
    // acknowledgement or a timer brings the next try.
    if (n == 0) break;
    pkt.resize(static_cast<std::size_t>(n));
    out.push_back(std::move(pkt));
  }
  // Called once for the batch, so that ngtcp2 can pace the next one from this time.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  return out;
}

void QuicServer::Impl::Dispatch(std::span<const uint8_t> data, const net::SocketAddr& from) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kScidLength) != 0) return;
  const Bytes dcid(vc.dcid, vc.dcid + vc.dcidlen);
  auto it = conns.find(dcid);
  if (it != conns.end()) {
    // Read made the close packet if there is one, and it is sent right away. The connection leaves
    // conns later in the round, in Loop's timer pass.
    if (!it->second->Read(data)) Send(it->second->Write(), it->second->remote());
    return;
  }
  ngtcp2_pkt_hd hd;
  // For an unknown id, only a packet that can open a connection goes further; late packets of
  // forgotten connections end here without an answer.
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  auto conn = std::make_shared<Conn>(this, from);
  if (auto ok = conn->Init(hd); !ok) {
    Error(ok.error().text());
    return;
  }
  // The client uses the id it made up until it has learned ours, so both lead to the connection.
  // This must come before Read, as OnLine looks the connection up in conns.
  conns[dcid] = conn;
  conns[conn->scid()] = conn;
  // The result can be ignored: Loop's pass over the connections sends the answer, or the close, in
  // the same round.
  conn->Read(data);
}

void QuicServer::Impl::Loop() {
  std::vector<uint8_t> buf(65536);
  InboundPackets packets;  // what a round took from `inbound`; kept for its buffers
  while (!stop) {
    int wait_ms = 50;  // also how soon Stop is noticed
    {
      std::lock_guard lock(state);
      ngtcp2_tstamp next = UINT64_MAX;
      for (const auto& [cid, c] : conns) next = std::min(next, c->Expiry());
      const ngtcp2_tstamp now = NowTs();
      if (next != UINT64_MAX) {
        // Rounds up, so the thread does not wake just before the timer is due: 2.4 ms ahead gives
        // 3. The limit of 50 is applied before the cast, so a distant deadline cannot overflow the
        // int.
        wait_ms = next <= now ? 0 : static_cast<int>(std::min<ngtcp2_tstamp>((next - now) / 1000000 + 1, 50));
      }
    }
    (void)net::sys::Poll(socket, net::sys::kReadable, wait_ms);
    {
      std::lock_guard lock(state);
      // Bounded, so steady input cannot keep the timers and the tunnels' senders waiting; what
      // remains is read in the next round.
      for (int i = 0; i < 1024; ++i) {
        net::SocketAddr from;
        std::size_t segment = 0;
        auto n = net::sys::RecvSegments(socket, buf, from, segment);
        if (!n) break;
        // The socket is still emptied, so these packets are lost and do not turn up when the fault
        // is switched off.
        if (Losing()) continue;
        // One receive may hold several packets of one size: 3000 bytes with segment 1400 are
        // packets of 1400, 1400 and 200.
        for (std::size_t at = 0; at < *n; at += segment) {
          Dispatch(std::span(buf).subspan(at, std::min(segment, *n - at)), from);
        }
      }
      const ngtcp2_tstamp after = NowTs();
      // Ids are collected and erased after the walk, since erasing the current entry would break
      // the loop over the map.
      std::vector<Bytes> gone;
      for (const auto& [cid, c] : conns) {
        const bool alive = c->HandleExpiry(after);
        // Written even when the connection has just ended, because this is what sends its close
        // packet. Echoes and replies queued by Dispatch leave here too.
        Send(c->Write(), c->remote());
        if (!alive) gone.push_back(cid);
      }
      for (const Bytes& cid : gone) conns.erase(cid);
      // `packets` was cleared at the end of the last round, so `inbound` starts empty again and
      // the two sets of buffers take turns.
      std::swap(packets, inbound);
    }
    // Outside the lock: the packet side may answer at once, through a datagram of ours.
    packets.ForEachRun([&](std::span<const std::span<const uint8_t>> run, Tunnel& tunnel) {
      // The mutex must be free here: a sender called from inside FromClient locks state itself,
      // and std::mutex cannot be locked twice by one thread.
      tunnel.ClientSent(Tunnel::Uplink::kDatagrams);
      options.packets->FromClient(run, tunnel);
    });
    packets.Clear();  // lets go of the tunnels at once; the buffers stay for the next round
  }
}

QuicServer::Impl::~Impl() {
  {
    // First shuts out the tunnels' senders, waiting for one that is already inside. The lock is
    // released again before state is taken, which keeps the lock order.
    std::lock_guard lock(alive->mu);
    alive->serving = false;
  }
  stop = true;
  // Joined without holding state, which the thread needs to finish its round. The wait is short,
  // as a poll lasts at most 50 ms. When Start failed early there is no thread to join.
  if (thread.joinable()) thread.join();
  {
    std::lock_guard lock(state);
    // The socket is still open here, so clients hear the close at once and need not wait for their
    // idle timeout.
    for (const auto& [cid, c] : conns) Send(c->Shutdown(), c->remote());
    conns.clear();
  }
  if (socket != net::sys::kInvalidHandle) net::sys::Close(socket);
}

// Prepares everything before the thread starts, so the loop may read the options, the socket and
// the address without a lock. Each error return destroys impl, which cleans up what was set so
// far.
core::Result<std::unique_ptr<QuicServer>> QuicServer::Start(QuicServerOptions options) {
  auto listen = net::SocketAddr::Parse(options.listen);
  if (!listen) return core::Fail(fmt::format("quic server: bad listen address \"{}\"", options.listen));
  auto impl = std::make_unique<Impl>();
  auto credentials = LoadCredentials(options);
  if (!credentials) return core::Fail(credentials.error());
  impl->credentials = std::move(*credentials);
  impl->priority =
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
      "-GROUP-ALL";
  // "-GROUP-ALL" above removed every key exchange group, so exactly the listed ones are offered,
  // in their order: "X25519" adds ":+X25519".
  for (const std::string& g : options.groups) impl->priority += ":+" + g;
  // QUIC does not allow the TLS 1.3 middlebox compatibility mode, so it is switched off.
  impl->priority += ":%DISABLE_TLS13_COMPAT_MODE";
  impl->options = std::move(options);

  auto h = net::sys::Open(listen->ip, net::sys::Kind::kDatagram);
  if (!h) return core::Fail(core::Error::Wrap("quic server: ", h.error()));
  impl->socket = *h;
  // Bursts of datagrams must not overflow the socket (the kernel may grant less).
  (void)net::sys::SetBufferSizes(*h, 8 << 20);
  // A client's run of equal packets then comes in one receive (where the system can).
  (void)net::sys::EnableSegmentedReceive(*h);
  if (auto ok = net::sys::Bind(*h, *listen); !ok) {
    return core::Fail(core::Error::Wrap(fmt::format("quic server: listen {}: ", listen->ToString()),
                                        ok.error()));
  }
  // Asks the socket and does not reuse the listen address: with port 0 the system has picked the
  // port, and callers need the real one.
  auto local = net::sys::LocalAddr(*h);
  if (!local) return core::Fail(core::Error::Wrap("quic server: ", local.error()));
  impl->local = *local;
  // The thread keeps this plain pointer. Moving the unique_ptr below does not move the Impl, and
  // ~Impl joins the thread before the object goes.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Loop(); });
  return std::unique_ptr<QuicServer>(new QuicServer(std::move(impl), *local));
}

QuicServer::QuicServer(std::unique_ptr<Impl> impl, net::SocketAddr address)
    : impl_(std::move(impl)), address_(address) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs that to delete it.
QuicServer::~QuicServer() = default;

int QuicServer::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

// Atomic, so it is read without a lock.
uint64_t QuicServer::DatagramsReceived() const { return impl_->datagrams.load(); }

// Ends the present connections but keeps serving, so clients can connect again. Clearing the map
// destroys the connections, and an activated tunnel gets its packets back through ~Conn.
void QuicServer::CloseAll() {
  std::lock_guard lock(impl_->state);
  for (const auto& [cid, c] : impl_->conns) impl_->Send(c->Shutdown(), c->remote());
  impl_->conns.clear();
}

// Returns a copy, since the serving thread may add to the list as soon as the lock is released.
std::vector<std::string> QuicServer::Errors() const {
  std::lock_guard lock(impl_->mu);
  return impl_->errors;
}

}  // namespace hushway::gateway
