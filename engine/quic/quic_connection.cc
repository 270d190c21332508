#include "engine/quic/quic_connection.h"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "engine/quic/datagram_flight.h"
#include "engine/quic/datagram_inbox.h"
#include "engine/quic/initial_layout.h"
#include "engine/quic/ngtcp2_addr.h"
#include "engine/quic/packet_protection.h"
#include "engine/quic/packet_sender.h"
#include "engine/quic/random.h"
#include "engine/quic/send_buffer.h"
#include "engine/quic/tls_client.h"
#include "engine/quic/transport_params.h"

namespace hushway::quic {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDcidLength = 8;
// UDP payload after the handshake: what an Ethernet MTU leaves (and what the client's
// max_udp_payload_size announces).
constexpr std::size_t kMaxPacketV4 = 1472;
constexpr std::size_t kMaxPacketV6 = 1452;
// Unacknowledged stream bytes a writer may leave behind before it waits.
constexpr std::size_t kMaxUnackedStreamBytes = 1 << 20;

ngtcp2_tstamp ToTs(Clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
ngtcp2_tstamp NowTs() { return ToTs(Clock::now()); }
Clock::time_point FromTs(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::nanoseconds(static_cast<int64_t>(ts)));
}

ngtcp2_duration ToDuration(core::Duration d) {
  return static_cast<ngtcp2_duration>(std::max<int64_t>(0, d.count()));
}

std::string StreamResetText(uint64_t code) {
  return fmt::format("quic: the peer reset the stream (code {:#x})", code);
}

struct StreamState {
  SendBuffer send;
  bool fin_wanted = false;  // Close asked for; FIN goes with the last data
  bool fin_sent = false;
  std::deque<uint8_t> received;
  bool received_fin = false;
  std::optional<uint64_t> reset_code;
  bool closed_locally = false;
  net::Deadline read_deadline = net::kNoDeadline;
  net::Deadline write_deadline = net::kNoDeadline;
};

}  // namespace

class QuicConnection::Impl final : public HandshakeHost {
 public:
  Impl(std::unique_ptr<net::UdpSocket> socket, const net::SocketAddr& remote, QuicSettings settings)
      : socket_(std::move(socket)),
        remote_(remote),
        settings_(std::move(settings)),
        local_addr_(socket_->LocalAddr()),
        remote_addr_(remote_),
        max_packet_(remote.ip.Is4() ? kMaxPacketV4 : kMaxPacketV6),
        sender_(*socket_, remote_) {}

  ~Impl() override {
    Shutdown();
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  }

  core::Status Start();
  core::Status WaitHandshake(net::Deadline deadline);
  void Shutdown();

  core::Result<int64_t> OpenStream(net::Deadline deadline);
  core::Result<std::size_t> StreamRead(int64_t id, std::span<uint8_t> buf);
  core::Status StreamWrite(int64_t id, std::span<const uint8_t> data);
  void StreamSetDeadline(int64_t id, bool read, net::Deadline d);
  void StreamClose(int64_t id);
  void StreamForget(int64_t id);

  core::Status SendDatagrams(std::span<const std::span<const uint8_t>> datagrams,
                             net::Deadline deadline);
  core::Status ReceiveDatagrams(std::vector<std::vector<uint8_t>>& into, std::size_t max,
                                net::Deadline deadline);
  std::size_t MaxDatagramSize();
  uint64_t DatagramsAcked() const { return datagrams_acked_.load(std::memory_order_relaxed); }
  void CloseWithError(uint64_t code, std::string_view reason);
  HandshakeInfo Info() const;
  net::SocketAddr remote() const { return remote_; }

  // HandshakeHost, called by the TLS client inside ngtcp2's callbacks (lock held).
  core::Status SendHandshake(EncryptionLevel level, std::span<const uint8_t> data) override;
  core::Status InstallKeys(EncryptionLevel level, const CipherSuite& suite,
                           std::span<const uint8_t> server_secret,
                           std::span<const uint8_t> client_secret) override;
  core::Status PeerTransportParams(std::span<const uint8_t> params) override;

  // ngtcp2 callbacks (lock held).
  int OnClientInitial();
  int OnCryptoData(ngtcp2_crypto_level level, std::span<const uint8_t> data);
  int OnHandshakeCompleted();
  int OnRetry(const ngtcp2_pkt_hd* hd);
  int OnStreamData(uint32_t flags, int64_t id, std::span<const uint8_t> data);
  int OnStreamAcked(int64_t id, uint64_t offset, uint64_t length);
  int OnStreamClosed(int64_t id, uint32_t flags, uint64_t code);
  int OnStreamReset(int64_t id, uint64_t code);
  int OnDatagram(std::span<const uint8_t> data);
  void OnDatagramAcked() { datagrams_acked_.fetch_add(1, std::memory_order_relaxed); }
  int OnVersionNegotiation(uint32_t version, const ngtcp2_cid* dcid);
  void Notify() { state_cv_.notify_all(); }

 private:
  void ReaderLoop();
  void TimerLoop();
  // Notify, unless senders waiting for the congestion window would find room for only a few
  // packets: acknowledgements free it a packet or two at a time, and waking for each would
  // cost a wake-up and a send of its own.
  void NotifyRoomLocked();
  // Writes what ngtcp2 has to send now and hands it to the sender.
  void FlushLocked();
  void WritePacketsLocked(PacketBatch& batch);
  // Hands CONNECTION_CLOSE with `ccerr` to the sender.
  void SendCloseLocked(const ngtcp2_connection_close_error& ccerr);
  // Pacing is the datagram sender's own: after a burst of `bytes` it waits the time the burst
  // takes at the congestion controller's rate before the next, instead of ngtcp2's pacing
  // timer, which would wake the timer thread twice for every burst.
  void PaceLocked(std::size_t bytes);
  core::Status WaitForPacingLocked(std::unique_lock<std::mutex>& lock, net::Deadline deadline);
  void FailLocked(core::Error error);
  void HandleReadError(int rv);
  std::size_t PacketSizeLocked() const;
  std::size_t MaxDatagramSizeLocked() const;
  StreamState* FindStreamLocked(int64_t id);
  // Wakes the timer thread when it sleeps past the connection's next expiry (or has news);
  // waking it for every packet would cost a context switch each.
  void ArmTimerLocked() {
    if (flush_pending_ || closed_ || conn_ == nullptr ||
        ngtcp2_conn_get_expiry(conn_) < timer_wakes_at_) {
      timer_cv_.notify_one();
    }
  }
  // Waits on `cv` for a change or `deadline`; false when the deadline has passed.
  static bool WaitLocked(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         net::Deadline deadline);

  std::unique_ptr<net::UdpSocket> socket_;
  const net::SocketAddr remote_;
  const QuicSettings settings_;
  const Ngtcp2Addr local_addr_;
  const Ngtcp2Addr remote_addr_;
  const std::size_t max_packet_;
  // Every packet leaves through it, protected there: the lock is held while ngtcp2 writes.
  PacketSender sender_;

  mutable std::mutex mu_;
  std::condition_variable state_cv_;  // handshake, streams, room to send, close
  std::condition_variable timer_cv_;  // a new expiry, or stop
  std::condition_variable pacing_cv_;  // close or stop only: a paced sender sleeps through the rest
  ngtcp2_conn* conn_ = nullptr;                    // guarded by mu_
  std::unique_ptr<TlsClient> tls_;                 // guarded by mu_
  std::optional<TlsFailure> tls_failure_;          // guarded by mu_
  int transport_param_error_ = 0;                  // guarded by mu_
  bool handshake_done_ = false;                    // guarded by mu_
  std::optional<core::Error> closed_;              // guarded by mu_; why it is closed
  bool stopping_ = false;                          // guarded by mu_
  bool flush_pending_ = false;                     // guarded by mu_
  // When the timer thread wakes by itself; 0 while it is awake (it looks again before it
  // sleeps).
  ngtcp2_tstamp timer_wakes_at_ = 0;               // guarded by mu_
  Clock::time_point next_send_{};                  // guarded by mu_; when datagrams may go
  std::map<int64_t, StreamState> streams_;         // guarded by mu_
  bool datagrams_arrived_ = false;                 // guarded by mu_; in the reader's turn
  // What one datagram can carry, for callers that ask without the lock; 0 until the
  // handshake is done and once the connection is closed.
  std::atomic<std::size_t> max_datagram_{0};
  // DATAGRAM frames the peer has acknowledged; read without the lock.
  std::atomic<uint64_t> datagrams_acked_{0};

  // The datagrams received and not yet taken, under a lock of their own (taken inside mu_
  // where both are needed), so that the tunnel's downlink neither waits for mu_ nor wakes for
  // the acknowledgements and timer runs of a busy uplink.
  std::mutex inbox_mu_;
  std::condition_variable datagram_cv_;            // datagrams received, or close
  DatagramInbox datagrams_in_;                     // guarded by inbox_mu_
  std::optional<core::Error> inbox_closed_;        // guarded by inbox_mu_; closed_ as taken
  std::thread reader_;
  std::thread timer_;
};

namespace {

QuicConnection::Impl* Self(void* user_data) {
  return static_cast<QuicConnection::Impl*>(user_data);
}

int ClientInitialCb(ngtcp2_conn*, void* user_data) { return Self(user_data)->OnClientInitial(); }

int RecvCryptoDataCb(ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t, const uint8_t* data,
                     size_t datalen, void* user_data) {
  return Self(user_data)->OnCryptoData(level, {data, datalen});
}

int HandshakeCompletedCb(ngtcp2_conn*, void* user_data) {
  return Self(user_data)->OnHandshakeCompleted();
}

int RecvStreamDataCb(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t,
                     const uint8_t* data, size_t datalen, void* user_data, void*) {
  return Self(user_data)->OnStreamData(flags, stream_id, {data, datalen});
}

int AckedStreamDataCb(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                      void* user_data, void*) {
  return Self(user_data)->OnStreamAcked(stream_id, offset, datalen);
}

int StreamCloseCb(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                  void* user_data, void*) {
  return Self(user_data)->OnStreamClosed(stream_id, flags, app_error_code);
}

int RecvRetryCb(ngtcp2_conn*, const ngtcp2_pkt_hd* hd, void* user_data) {
  return Self(user_data)->OnRetry(hd);
}

int ExtendMaxStreamsCb(ngtcp2_conn*, uint64_t, void* user_data) {
  Self(user_data)->Notify();
  return 0;
}

void RandCb(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { RandomBytes({dest, destlen}); }

int GetNewConnectionIdCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  RandomBytes({cid->data, cidlen});
  cid->datalen = cidlen;
  RandomBytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  return 0;
}

int StreamResetCb(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code,
                  void* user_data, void*) {
  return Self(user_data)->OnStreamReset(stream_id, app_error_code);
}

int ExtendMaxStreamDataCb(ngtcp2_conn*, int64_t, uint64_t, void* user_data, void*) {
  Self(user_data)->Notify();
  return 0;
}

int RecvDatagramCb(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t datalen, void* user_data) {
  return Self(user_data)->OnDatagram({data, datalen});
}

int AckDatagramCb(ngtcp2_conn*, uint64_t, void* user_data) {
  Self(user_data)->OnDatagramAcked();
  return 0;
}

int PathChallengeDataCb(ngtcp2_conn*, uint8_t* data, void*) {
  RandomBytes({data, NGTCP2_PATH_CHALLENGE_DATALEN});
  return 0;
}

int VersionNegotiationCb(ngtcp2_conn*, uint32_t version, const ngtcp2_cid* client_dcid,
                         void* user_data) {
  return Self(user_data)->OnVersionNegotiation(version, client_dcid);
}

// ngtcp2 0.12 fills this struct by position; the designated initializers below must follow
// its declaration order (the compiler rejects any other order).
constexpr ngtcp2_callbacks kCallbacks = {
    .client_initial = ClientInitialCb,
    .recv_client_initial = nullptr,
    .recv_crypto_data = RecvCryptoDataCb,
    .handshake_completed = HandshakeCompletedCb,
    .recv_version_negotiation = nullptr,
    .encrypt = EncryptPacket,
    .decrypt = DecryptPacket,
    .hp_mask = HeaderProtectionMask,
    .recv_stream_data = RecvStreamDataCb,
    .acked_stream_data_offset = AckedStreamDataCb,
    .stream_open = nullptr,
    .stream_close = StreamCloseCb,
    .recv_stateless_reset = nullptr,
    .recv_retry = RecvRetryCb,
    .extend_max_local_streams_bidi = ExtendMaxStreamsCb,
    .extend_max_local_streams_uni = nullptr,
    .rand = RandCb,
    .get_new_connection_id = GetNewConnectionIdCb,
    .remove_connection_id = nullptr,
    .update_key = UpdateKey,
    .path_validation = nullptr,
    .select_preferred_addr = nullptr,
    .stream_reset = StreamResetCb,
    .extend_max_remote_streams_bidi = nullptr,
    .extend_max_remote_streams_uni = nullptr,
    .extend_max_stream_data = ExtendMaxStreamDataCb,
    .dcid_status = nullptr,
    .handshake_confirmed = nullptr,
    .recv_new_token = nullptr,
    .delete_crypto_aead_ctx = DeleteAeadCtx,
    .delete_crypto_cipher_ctx = DeleteCipherCtx,
    .recv_datagram = RecvDatagramCb,
    .ack_datagram = AckDatagramCb,
    .lost_datagram = nullptr,
    .get_path_challenge_data = PathChallengeDataCb,
    .stream_stop_sending = nullptr,
    .version_negotiation = VersionNegotiationCb,
    .recv_rx_key = nullptr,
    .recv_tx_key = nullptr,
    .early_data_rejected = nullptr,
};

ngtcp2_crypto_level ToNgtcp2(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::kInitial: return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case EncryptionLevel::kHandshake: return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    case EncryptionLevel::kApplication: return NGTCP2_CRYPTO_LEVEL_APPLICATION;
  }
  return NGTCP2_CRYPTO_LEVEL_INITIAL;
}

std::optional<EncryptionLevel> FromNgtcp2(ngtcp2_crypto_level level) {
  switch (level) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL: return EncryptionLevel::kInitial;
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE: return EncryptionLevel::kHandshake;
    case NGTCP2_CRYPTO_LEVEL_APPLICATION: return EncryptionLevel::kApplication;
    default: return std::nullopt;
  }
}

core::Error Ngtcp2Error(std::string_view what, int rv) {
  return core::Error(fmt::format("quic: {}: {}", what, ngtcp2_strerror(rv)));
}

}  // namespace

// --- Set-up and the two threads ------------------------------------------------------------

core::Status QuicConnection::Impl::Start() {
  const Profile& profile = *settings_.profile;
  std::array<uint8_t, kDcidLength> dcid_bytes{};
  RandomBytes(dcid_bytes);
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, dcid_bytes.data(), dcid_bytes.size());
  ngtcp2_cid_init(&scid, nullptr, 0);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = NowTs();
  settings.max_tx_udp_payload_size = max_packet_;
  // Packet sizes are ours to choose (the profile's for the first flight), not ngtcp2's 1200.
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.handshake_timeout = UINT64_MAX;  // the dial deadline governs
  // ngtcp2's Reno and CUBIC stop growing the window at about three times the best rate times
  // the smallest RTT ever seen. On a fast path that RTT is far below the RTT under load, where
  // both ends' processing dominates, and the window stays too small to keep the tunnel busy.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  const uint64_t idle_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(settings_.idle_timeout).count());
  params.max_idle_timeout = idle_ms * NGTCP2_MILLISECONDS;
  ProfileParam(profile, tp::kMaxUdpPayloadSize, params.max_udp_payload_size);
  ProfileParam(profile, tp::kInitialMaxData, params.initial_max_data);
  ProfileParam(profile, tp::kInitialMaxStreamDataBidiLocal, params.initial_max_stream_data_bidi_local);
  ProfileParam(profile, tp::kInitialMaxStreamDataBidiRemote, params.initial_max_stream_data_bidi_remote);
  ProfileParam(profile, tp::kInitialMaxStreamDataUni, params.initial_max_stream_data_uni);
  ProfileParam(profile, tp::kInitialMaxStreamsBidi, params.initial_max_streams_bidi);
  ProfileParam(profile, tp::kInitialMaxStreamsUni, params.initial_max_streams_uni);
  ProfileParam(profile, tp::kMaxDatagramFrameSize, params.max_datagram_frame_size);

  TlsClientOptions tls;
  tls.profile = &profile;
  tls.server_name = settings_.server_name;
  tls.alpn = settings_.alpn;
  tls.transport_params = EncodeClientTransportParams(profile, idle_ms);
  tls.certificates = settings_.certificates;
  auto client = TlsClient::Create(std::move(tls), this);
  if (!client) return core::Fail(client.error());

  const ngtcp2_path path = MakePath(local_addr_, remote_addr_);
  {
    std::lock_guard lock(mu_);
    tls_ = std::move(*client);
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                        &kCallbacks, &settings, &params, nullptr, this);
        rv != 0) {
      return core::Fail(Ngtcp2Error("creating the connection", rv));
    }
    ngtcp2_conn_set_keep_alive_timeout(conn_, ToDuration(settings_.keep_alive));
    FlushLocked();
    if (closed_) return core::Fail(*closed_);
  }
  reader_ = std::thread([this] { ReaderLoop(); });
  timer_ = std::thread([this] { TimerLoop(); });
  return {};
}

core::Status QuicConnection::Impl::WaitHandshake(net::Deadline deadline) {
  std::unique_lock lock(mu_);
  const bool done = state_cv_.wait_until(lock, deadline, [&] { return handshake_done_ || closed_; });
  if (closed_) return core::Fail(*closed_);
  if (!done) {
    return core::Fail(core::Error("quic: no handshake with the server within the time limit",
                                  core::ErrorKind::kTimeout));
  }
  return {};
}

void QuicConnection::Impl::ReaderLoop() {
  // What is waiting on the socket is read before the lock is taken once for all of it, so a
  // burst costs one hand-off, one flush (and so one acknowledgement) and one wake-up.
  constexpr std::size_t kMaxDatagram = 2048;  // above the largest we announce we take
  constexpr int kMaxDatagramsPerTurn = 32;
  std::vector<uint8_t> buf(kMaxDatagram * kMaxDatagramsPerTurn);
  std::vector<std::span<const uint8_t>> datagrams;
  while (true) {
    datagrams.clear();
    std::size_t used = 0;
    while (datagrams.size() < kMaxDatagramsPerTurn) {
      const std::span<uint8_t> room = std::span(buf).subspan(used, kMaxDatagram);
      net::SocketAddr from;
      auto n = datagrams.empty() ? socket_->RecvFrom(room, from, net::kNoDeadline)
                                 : socket_->TryRecvFrom(room, from);
      if (!n) {
        if (n.error().Is(core::ErrorKind::kWouldBlock)) break;
        if (n.error().Is(core::ErrorKind::kClosed)) return;
        std::lock_guard lock(mu_);
        if (stopping_) return;
        core::dbgf("quic: receive failed: {}", n.error().text());
        break;
      }
      if (from != remote_) continue;  // only the peer's datagrams belong to this connection
      datagrams.push_back(room.first(*n));
      used += kMaxDatagram;
    }
    if (datagrams.empty()) continue;
    bool arrived = false;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (closed_) continue;
      const ngtcp2_path path = MakePath(local_addr_, remote_addr_);
      for (const auto& datagram : datagrams) {
        ngtcp2_pkt_info pi{};
        const int rv =
            ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), NowTs());
        if (rv != 0) HandleReadError(rv);
        if (closed_) break;
      }
      FlushLocked();
      ArmTimerLocked();
      NotifyRoomLocked();
      arrived = std::exchange(datagrams_arrived_, false);
    }
    if (arrived) datagram_cv_.notify_all();
  }
}

void QuicConnection::Impl::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (closed_) {
      timer_cv_.wait(lock, [&] { return stopping_; });
      break;
    }
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (!flush_pending_) {
      timer_wakes_at_ = expiry;
      if (expiry == UINT64_MAX) {
        timer_cv_.wait(lock);
      } else {
        timer_cv_.wait_until(lock, FromTs(expiry));
      }
      timer_wakes_at_ = 0;
    }
    if (stopping_ || closed_) continue;
    const ngtcp2_tstamp now = NowTs();
    const bool expired = ngtcp2_conn_get_expiry(conn_) <= now;
    if (!expired && !flush_pending_) continue;
    flush_pending_ = false;
    if (expired) {
      if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
          FailLocked(core::Error("quic: the connection went idle and was closed"));
        } else {
          FailLocked(Ngtcp2Error("timer", rv));
        }
        Notify();
        continue;
      }
    }
    FlushLocked();
    NotifyRoomLocked();
  }
}

void QuicConnection::Impl::NotifyRoomLocked() {
  if (!closed_ && handshake_done_) {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    const uint64_t room = stat.cwnd > stat.bytes_in_flight ? stat.cwnd - stat.bytes_in_flight : 0;
    const uint64_t burst = std::min<uint64_t>(stat.cwnd / 4, 16 * max_packet_);
    if (stat.bytes_in_flight > 0 && room < burst) return;
  }
  Notify();
}

void QuicConnection::Impl::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    FailLocked(net::ClosedError());
  }
  timer_cv_.notify_all();
  state_cv_.notify_all();
  // What is queued goes first, a last CONNECTION_CLOSE among it; a UDP send does not wait
  // long, and past the limit the socket is closed under it anyway. That also ends the reader.
  sender_.Stop(std::chrono::milliseconds(200));
  if (reader_.joinable()) reader_.join();
  if (timer_.joinable()) timer_.join();
}

// --- Packets out ---------------------------------------------------------------------------

std::size_t QuicConnection::Impl::PacketSizeLocked() const {
  return handshake_done_ ? max_packet_ : settings_.profile->initial_datagram_size;
}

void QuicConnection::Impl::FlushLocked() {
  if (closed_ || conn_ == nullptr) return;
  std::unique_ptr<PacketBatch> batch = sender_.Take();
  WritePacketsLocked(*batch);
  // The handshake's Initial packets, laid out as the browser lays them before they are
  // encrypted; packets after it are never looked at.
  if (!handshake_done_) ScatterInitialPackets(*batch);
  sender_.Queue(std::move(batch));
}

void QuicConnection::Impl::WritePacketsLocked(PacketBatch& batch) {
  const ngtcp2_tstamp ts = NowTs();
  const std::size_t size = PacketSizeLocked();
  std::vector<int64_t> skip;  // streams that cannot take more data in this flush
  while (true) {
    if (!batch.Fits(size)) {
      flush_pending_ = true;  // the timer thread goes on
      return;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};

    StreamState* stream = nullptr;
    int64_t stream_id = -1;
    for (auto& [id, s] : streams_) {
      const bool has_data = s.send.written < s.send.end || (s.fin_wanted && !s.fin_sent);
      if (has_data && std::find(skip.begin(), skip.end(), id) == skip.end()) {
        stream = &s;
        stream_id = id;
        break;
      }
    }
    ngtcp2_ssize n = 0;
    if (stream != nullptr) {
      ngtcp2_vec vec[16];
      const std::size_t nvec = stream->send.Unsent(vec, 16);
      uint64_t offered = 0;
      for (std::size_t v = 0; v < nvec; ++v) offered += vec[v].len;
      const bool all = stream->send.written + offered == stream->send.end;
      const uint32_t flags = stream->fin_wanted && all ? NGTCP2_WRITE_STREAM_FLAG_FIN
                                                       : NGTCP2_WRITE_STREAM_FLAG_NONE;
      ngtcp2_ssize accepted = -1;
      n = batch.Write(size, [&](uint8_t* dest, std::size_t room) {
        return ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, room, &accepted, flags,
                                         stream_id, vec, nvec, ts);
      });
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {  // the stream is gone: nothing more to send
          stream->fin_sent = true;
          stream->send.written = stream->send.end;
        }
        skip.push_back(stream_id);
        continue;
      }
      if (accepted >= 0) {
        stream->send.written += static_cast<uint64_t>(accepted);
        if (flags & NGTCP2_WRITE_STREAM_FLAG_FIN && stream->send.written == stream->send.end) {
          stream->fin_sent = true;
        }
      }
    } else {
      n = batch.Write(size, [&](uint8_t* dest, std::size_t room) {
        return ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, dest, room, ts);
      });
    }
    if (n < 0) {
      FailLocked(Ngtcp2Error("writing a packet", static_cast<int>(n)));
      return;
    }
    if (n == 0) return;
  }
}

void QuicConnection::Impl::SendCloseLocked(const ngtcp2_connection_close_error& ccerr) {
  std::unique_ptr<PacketBatch> batch = sender_.Take();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  (void)batch->Write(max_packet_, [&](uint8_t* dest, std::size_t room) {
    return ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, dest, room, &ccerr, NowTs());
  });
  sender_.Queue(std::move(batch));
}

// Records why the connection ended; the first reason wins. The peer is told only by the
// callers that know what to say.
void QuicConnection::Impl::FailLocked(core::Error error) {
  if (!closed_) closed_ = std::move(error);
  max_datagram_ = 0;
  {
    std::lock_guard inbox(inbox_mu_);
    if (!inbox_closed_) inbox_closed_ = *closed_;
  }
  ArmTimerLocked();
  datagram_cv_.notify_all();
  pacing_cv_.notify_all();
}

void QuicConnection::Impl::HandleReadError(int rv) {
  if (rv == NGTCP2_ERR_DISCARD_PKT || rv == NGTCP2_ERR_DROP_CONN) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    const std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    const bool app = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    std::string text = fmt::format("quic: the peer closed the connection ({} error {:#x}{}{})",
                                   app ? "application" : "transport", ccerr.error_code,
                                   reason.empty() ? "" : ": ", reason);
    if (!app && ccerr.error_code > NGTCP2_CRYPTO_ERROR && ccerr.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
      text = fmt::format("quic: the peer refused the handshake (TLS alert {}{}{})",
                         ccerr.error_code - NGTCP2_CRYPTO_ERROR, reason.empty() ? "" : ": ", reason);
    }
    FailLocked(core::Error(text));
    return;
  }
  core::Error error = Ngtcp2Error("reading a packet", rv);
  std::string_view reason;
  if (rv == NGTCP2_ERR_CRYPTO && tls_failure_) {
    error = tls_failure_->error;
    reason = "handshake failed";
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, tls_failure_->alert, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  } else if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
    FailLocked(core::Error("quic: the server does not speak QUIC version 1"));
    return;
  } else {
    if (tls_failure_ && tls_failure_->transport_parameters) error = tls_failure_->error;
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  SendCloseLocked(ccerr);
  FailLocked(std::move(error));
}

// --- The handshake ---------------------------------------------------------------------------

int QuicConnection::Impl::OnClientInitial() {
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
  if (auto ok = InstallInitialKeys(conn_, {dcid->data, dcid->datalen}); !ok) {
    FailLocked(ok.error());
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (auto ok = tls_->Start(); !ok) {
    tls_failure_ = ok.error();
    FailLocked(core::Error::Wrap("quic: ", ok.error().error));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int QuicConnection::Impl::OnCryptoData(ngtcp2_crypto_level level, std::span<const uint8_t> data) {
  const auto ours = FromNgtcp2(level);
  if (!ours) return NGTCP2_ERR_CRYPTO;
  auto ok = tls_->Receive(*ours, data);
  if (ok) return 0;
  tls_failure_ = ok.error();
  if (ok.error().transport_parameters) {
    return transport_param_error_ != 0 ? transport_param_error_ : NGTCP2_ERR_TRANSPORT_PARAM;
  }
  ngtcp2_conn_set_tls_alert(conn_, ok.error().alert);
  return NGTCP2_ERR_CRYPTO;
}

core::Status QuicConnection::Impl::SendHandshake(EncryptionLevel level,
                                                 std::span<const uint8_t> data) {
  if (int rv = ngtcp2_conn_submit_crypto_data(conn_, ToNgtcp2(level), data.data(), data.size());
      rv != 0) {
    return core::Fail(Ngtcp2Error("queueing handshake data", rv));
  }
  return {};
}

core::Status QuicConnection::Impl::InstallKeys(EncryptionLevel level, const CipherSuite& suite,
                                               std::span<const uint8_t> server_secret,
                                               std::span<const uint8_t> client_secret) {
  const KeyLevel which =
      level == EncryptionLevel::kHandshake ? KeyLevel::kHandshake : KeyLevel::kApplication;
  if (auto ok = InstallTrafficKeys(conn_, which, suite, server_secret, client_secret); !ok) {
    return ok;
  }
  // The server's Finished has been checked when the 1-RTT keys come: the TLS side is done.
  if (which == KeyLevel::kApplication) ngtcp2_conn_handshake_completed(conn_);
  return {};
}

core::Status QuicConnection::Impl::PeerTransportParams(std::span<const uint8_t> params) {
  if (int rv = ngtcp2_conn_decode_remote_transport_params(conn_, params.data(), params.size());
      rv != 0) {
    transport_param_error_ = rv;
    return core::Fail(Ngtcp2Error("the server's transport parameters", rv));
  }
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (remote == nullptr || remote->max_datagram_frame_size == 0) {
    transport_param_error_ = NGTCP2_ERR_TRANSPORT_PARAM;
    return core::Fail("quic: the server does not accept DATAGRAM frames");
  }
  return {};
}

int QuicConnection::Impl::OnHandshakeCompleted() {
  handshake_done_ = true;
  max_datagram_ = MaxDatagramSizeLocked();
  Notify();
  return 0;
}

int QuicConnection::Impl::OnRetry(const ngtcp2_pkt_hd* hd) {
  if (auto ok = InstallInitialKeys(conn_, {hd->scid.data, hd->scid.datalen}); !ok) {
    FailLocked(ok.error());
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int QuicConnection::Impl::OnVersionNegotiation(uint32_t version, const ngtcp2_cid* dcid) {
  // Only version 1 is offered, so only version 1 can be negotiated.
  if (version != NGTCP2_PROTO_VER_V1) return NGTCP2_ERR_CALLBACK_FAILURE;
  (void)dcid;
  return 0;
}

// --- Streams -----------------------------------------------------------------------------------

StreamState* QuicConnection::Impl::FindStreamLocked(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

int QuicConnection::Impl::OnStreamData(uint32_t flags, int64_t id, std::span<const uint8_t> data) {
  StreamState* s = FindStreamLocked(id);
  if (s == nullptr || s->closed_locally) {
    // Nobody reads it: give the credit back so the connection does not stall.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, data.size());
    ngtcp2_conn_extend_max_offset(conn_, data.size());
    return 0;
  }
  s->received.insert(s->received.end(), data.begin(), data.end());
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->received_fin = true;
  Notify();
  return 0;
}

int QuicConnection::Impl::OnStreamAcked(int64_t id, uint64_t offset, uint64_t length) {
  if (StreamState* s = FindStreamLocked(id)) {
    s->send.Ack(offset + length);
    Notify();
  }
  return 0;
}

int QuicConnection::Impl::OnStreamClosed(int64_t id, uint32_t flags, uint64_t code) {
  if (StreamState* s = FindStreamLocked(id)) {
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET && !s->received_fin) {
      s->reset_code = code;
    }
    s->received_fin = true;
    s->send.Ack(s->send.end);
    Notify();
  }
  return 0;
}

int QuicConnection::Impl::OnStreamReset(int64_t id, uint64_t code) {
  if (StreamState* s = FindStreamLocked(id)) {
    s->reset_code = code;
    Notify();
  }
  return 0;
}

core::Result<int64_t> QuicConnection::Impl::OpenStream(net::Deadline deadline) {
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return core::Fail(*closed_);
    int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      streams_[id];
      return id;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return core::Fail(Ngtcp2Error("opening a stream", rv));
    if (!WaitLocked(state_cv_, lock, deadline)) {
      return core::Fail(core::Error("quic: the server allows no more streams",
                                    core::ErrorKind::kTimeout));
    }
  }
}

bool QuicConnection::Impl::WaitLocked(std::condition_variable& cv,
                                      std::unique_lock<std::mutex>& lock, net::Deadline deadline) {
  if (deadline == net::kNoDeadline) {
    cv.wait(lock);
  } else if (Clock::now() >= deadline) {
    return false;
  } else {
    cv.wait_until(lock, deadline);
  }
  return true;
}

core::Result<std::size_t> QuicConnection::Impl::StreamRead(int64_t id, std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  std::size_t n = 0;
  while (true) {
    StreamState* s = FindStreamLocked(id);
    if (s == nullptr || s->closed_locally) return core::Fail(net::ClosedError());
    if (!s->received.empty()) {
      n = std::min(buf.size(), s->received.size());
      std::copy_n(s->received.begin(), n, buf.begin());
      s->received.erase(s->received.begin(), s->received.begin() + static_cast<long>(n));
      break;
    }
    if (s->reset_code) {
      return core::Fail(StreamResetText(*s->reset_code));
    }
    if (s->received_fin) return core::Fail(net::EndOfStreamError());
    if (closed_) return core::Fail(*closed_);
    if (buf.empty()) return std::size_t{0};
    if (!WaitLocked(state_cv_, lock, s->read_deadline)) return core::Fail(net::TimeoutError());
  }
  // The bytes are consumed: the peer may send as many more.
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  FlushLocked();
  ArmTimerLocked();
  return n;
}

core::Status QuicConnection::Impl::StreamWrite(int64_t id, std::span<const uint8_t> data) {
  std::unique_lock lock(mu_);
  while (true) {
    StreamState* s = FindStreamLocked(id);
    if (s == nullptr || s->closed_locally || s->fin_wanted) return core::Fail(net::ClosedError());
    if (closed_) return core::Fail(*closed_);
    if (s->reset_code) {
      return core::Fail(StreamResetText(*s->reset_code));
    }
    if (s->send.end - s->send.acked < kMaxUnackedStreamBytes) {
      s->send.Append(data);
      break;
    }
    if (!WaitLocked(state_cv_, lock, s->write_deadline)) return core::Fail(net::TimeoutError());
  }
  FlushLocked();
  ArmTimerLocked();
  return {};
}

void QuicConnection::Impl::StreamSetDeadline(int64_t id, bool read, net::Deadline d) {
  std::lock_guard lock(mu_);
  if (StreamState* s = FindStreamLocked(id)) (read ? s->read_deadline : s->write_deadline) = d;
  Notify();
}

void QuicConnection::Impl::StreamClose(int64_t id) {
  std::lock_guard lock(mu_);
  StreamState* s = FindStreamLocked(id);
  if (s == nullptr || s->closed_locally) return;
  s->closed_locally = true;
  s->fin_wanted = true;
  if (!closed_ && !s->received_fin) ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
  FlushLocked();
  ArmTimerLocked();
  Notify();
}

void QuicConnection::Impl::StreamForget(int64_t id) {
  StreamClose(id);
  std::lock_guard lock(mu_);
  // The send buffer must live while ngtcp2 may still retransmit from it.
  StreamState* s = FindStreamLocked(id);
  if (s != nullptr && (closed_ || s->send.acked >= s->send.end)) streams_.erase(id);
}

// --- Datagrams ---------------------------------------------------------------------------------

int QuicConnection::Impl::OnDatagram(std::span<const uint8_t> data) {
  std::lock_guard inbox(inbox_mu_);
  datagrams_in_.Push(data);
  datagrams_arrived_ = true;  // the reader wakes the receivers once for its whole batch
  return 0;
}

std::size_t QuicConnection::Impl::MaxDatagramSize() { return max_datagram_.load(); }

std::size_t QuicConnection::Impl::MaxDatagramSizeLocked() const {
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (remote == nullptr || closed_) return 0;
  // Short header (1 + the server's connection id + up to 4 bytes of packet number), the AEAD
  // tag, and the frame's type and length.
  const std::size_t dcid = ngtcp2_conn_get_dcid(conn_)->datalen;
  const std::size_t overhead = 1 + dcid + 4 + kAeadTagLength + 1 + 2;
  const std::size_t packet = std::min<uint64_t>(max_packet_, remote->max_udp_payload_size);
  const std::size_t by_packet = packet > overhead ? packet - overhead : 0;
  const std::size_t by_frame =
      remote->max_datagram_frame_size > 3 ? static_cast<std::size_t>(remote->max_datagram_frame_size - 3) : 0;
  return std::min(by_packet, by_frame);
}

core::Status QuicConnection::Impl::SendDatagrams(
    std::span<const std::span<const uint8_t>> datagrams, net::Deadline deadline) {
  std::unique_lock lock(mu_);
  if (closed_) return core::Fail(*closed_);
  const std::size_t max = MaxDatagramSizeLocked();
  max_datagram_ = max;
  for (const auto& data : datagrams) {
    if (data.size() > max) {
      return core::Fail(fmt::format("quic: a datagram of {} bytes does not fit (at most {})",
                                    data.size(), max));
    }
  }
  if (auto paced = WaitForPacingLocked(lock, deadline); !paced) return paced;
  std::unique_ptr<PacketBatch> batch;
  const auto queue = [&] {  // what is written goes to the sender, paced as one burst
    if (batch == nullptr) return;
    if (!batch->empty()) PaceLocked(batch->bytes());
    sender_.Queue(std::move(batch));
    ArmTimerLocked();
  };
  bool cover = true;  // at the start and after each wait, when acknowledgements came in
  for (const auto& data : datagrams) {
    while (true) {
      if (closed_) {
        queue();
        return core::Fail(*closed_);
      }
      if (batch == nullptr && !sender_.HasRoom()) {
        // The sender is behind: wait for it without the lock, then look again.
        lock.unlock();
        const bool room = sender_.WaitForRoom(deadline);
        lock.lock();
        if (!room) return core::Fail(net::TimeoutError());
        continue;
      }
      if (batch == nullptr) batch = sender_.Take();
      if (std::exchange(cover, false)) KeepDatagramFlightRecoverable(conn_);
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      int accepted = 0;
      ngtcp2_vec vec{const_cast<uint8_t*>(data.data()), data.size()};
      const ngtcp2_ssize n = batch->Write(max_packet_, [&](uint8_t* dest, std::size_t room) {
        return ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, dest, room, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &vec, 1, NowTs());
      });
      if (n < 0) {
        if (ngtcp2_err_is_fatal(static_cast<int>(n))) {
          FailLocked(Ngtcp2Error("writing a datagram", static_cast<int>(n)));
          Notify();
        }
        queue();
        return core::Fail(Ngtcp2Error("sending a datagram", static_cast<int>(n)));
      }
      if (n > 0) {
        if (!batch->Fits(max_packet_)) queue();
        if (accepted) break;
        continue;  // the packet went out full of other frames; try again
      }
      // Congestion holds the datagram back until acknowledgements or the timer;
      // what is written goes first.
      queue();
      ArmTimerLocked();
      cover = true;
      if (deadline == net::kNoDeadline) {
        state_cv_.wait_for(lock, std::chrono::milliseconds(5));
      } else if (Clock::now() >= deadline) {
        return core::Fail(net::TimeoutError());
      } else {
        state_cv_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(5)));
      }
    }
  }
  queue();
  return {};
}

void QuicConnection::Impl::PaceLocked(std::size_t bytes) {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  double per_ns = stat.pacing_rate;
  if (per_ns <= 0 && stat.smoothed_rtt > 0) {
    per_ns = 1.25 * static_cast<double>(stat.cwnd) / static_cast<double>(stat.smoothed_rtt);
  }
  if (per_ns <= 0) return;
  next_send_ = Clock::now() + std::chrono::nanoseconds(static_cast<int64_t>(bytes / per_ns));
}

core::Status QuicConnection::Impl::WaitForPacingLocked(std::unique_lock<std::mutex>& lock,
                                                       net::Deadline deadline) {
  while (!closed_) {
    const auto now = Clock::now();
    if (now >= next_send_) return {};
    if (deadline != net::kNoDeadline && now >= deadline) return core::Fail(net::TimeoutError());
    const auto until = deadline == net::kNoDeadline ? next_send_ : std::min(next_send_, deadline);
    pacing_cv_.wait_until(lock, until);
  }
  return core::Fail(*closed_);
}

core::Status QuicConnection::Impl::ReceiveDatagrams(std::vector<std::vector<uint8_t>>& into,
                                                    std::size_t max, net::Deadline deadline) {
  std::unique_lock inbox(inbox_mu_);
  while (datagrams_in_.empty()) {
    if (inbox_closed_) return core::Fail(*inbox_closed_);
    if (!WaitLocked(datagram_cv_, inbox, deadline)) return core::Fail(net::TimeoutError());
  }
  for (std::size_t n = 0; n < max && !datagrams_in_.empty(); ++n) {
    into.push_back(*datagrams_in_.Pop());
  }
  return {};
}

// --- Closing -------------------------------------------------------------------------------------

void QuicConnection::Impl::CloseWithError(uint64_t code, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (closed_ || conn_ == nullptr) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  SendCloseLocked(ccerr);
  FailLocked(net::ClosedError());
  Notify();
}

HandshakeInfo QuicConnection::Impl::Info() const {
  std::lock_guard lock(mu_);
  return HandshakeInfo{tls_->alpn(), tls_->cipher_suite(), tls_->group(), tls_->retried()};
}

// --- The public classes ---------------------------------------------------------------------------

core::Result<std::unique_ptr<QuicConnection>> QuicConnection::Dial(
    std::unique_ptr<net::UdpSocket> socket, const net::SocketAddr& remote, QuicSettings settings,
    net::Deadline deadline) {
  const std::string where = remote.ToString();
  if (settings.profile == nullptr) return core::Fail("quic: dial " + where + ": no client profile");
  if (socket == nullptr) return core::Fail("quic: dial " + where + ": no socket");
  auto impl = std::make_unique<Impl>(std::move(socket), remote, std::move(settings));
  // "quic: dial ADDR: " in front of the cause, whose own "quic: " would only repeat it.
  const auto dial_error = [&](const core::Error& e) {
    std::string_view text = e.text();
    if (text.starts_with("quic: ")) text.remove_prefix(6);
    return core::Error(fmt::format("quic: dial {}: {}", where, text), e.kind());
  };
  if (auto ok = impl->Start(); !ok) return core::Fail(dial_error(ok.error()));
  if (auto ok = impl->WaitHandshake(deadline); !ok) {
    impl->CloseWithError(0, "");
    return core::Fail(dial_error(ok.error()));
  }
  return std::unique_ptr<QuicConnection>(new QuicConnection(std::move(impl)));
}

QuicConnection::QuicConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

QuicConnection::~QuicConnection() { impl_->CloseWithError(0, ""); }

core::Result<std::unique_ptr<QuicStream>> QuicConnection::OpenBidiStream(net::Deadline deadline) {
  auto id = impl_->OpenStream(deadline);
  if (!id) return core::Fail(id.error());
  return std::make_unique<QuicStream>(impl_.get(), *id);
}

core::Status QuicConnection::SendDatagram(std::span<const uint8_t> datagram,
                                          net::Deadline deadline) {
  return impl_->SendDatagrams({&datagram, 1}, deadline);
}

core::Status QuicConnection::SendDatagrams(std::span<const std::span<const uint8_t>> datagrams,
                                           net::Deadline deadline) {
  return impl_->SendDatagrams(datagrams, deadline);
}

core::Result<std::vector<uint8_t>> QuicConnection::ReceiveDatagram(net::Deadline deadline) {
  std::vector<std::vector<uint8_t>> one;
  if (auto st = impl_->ReceiveDatagrams(one, 1, deadline); !st) return std::unexpected(st.error());
  return std::move(one.front());
}

core::Status QuicConnection::ReceiveDatagrams(std::vector<std::vector<uint8_t>>& into,
                                              net::Deadline deadline) {
  return impl_->ReceiveDatagrams(into, SIZE_MAX, deadline);
}

std::size_t QuicConnection::MaxDatagramSize() { return impl_->MaxDatagramSize(); }

uint64_t QuicConnection::DatagramsAcked() const { return impl_->DatagramsAcked(); }

void QuicConnection::CloseWithError(uint64_t code, std::string_view reason) {
  impl_->CloseWithError(code, reason);
}

HandshakeInfo QuicConnection::info() const { return impl_->Info(); }

net::SocketAddr QuicConnection::remote() const { return impl_->remote(); }

QuicStream::~QuicStream() { conn_->StreamForget(id_); }

core::Result<std::size_t> QuicStream::Read(std::span<std::uint8_t> buf) {
  return conn_->StreamRead(id_, buf);
}

core::Status QuicStream::Write(std::span<const std::uint8_t> data) {
  return conn_->StreamWrite(id_, data);
}

void QuicStream::SetReadDeadline(net::Deadline d) { conn_->StreamSetDeadline(id_, true, d); }

void QuicStream::SetWriteDeadline(net::Deadline d) { conn_->StreamSetDeadline(id_, false, d); }

void QuicStream::Close() { conn_->StreamClose(id_); }

std::optional<net::SocketAddr> QuicStream::RemoteAddr() const { return conn_->remote(); }

}  // namespace hushway::quic
