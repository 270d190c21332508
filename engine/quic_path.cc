// The QUIC datagram path: once a session is up on the TLS stream, a QUIC connection with a
// browser's handshake is attached to it with the session token, an echo probe shows that
// datagrams pass both ways, and then every packet goes up as one datagram and comes down as
// one. The TLS stream stays as the standby and the control channel. A path that breaks or goes
// silent hands the packets back to the TLS stream and is tried again later, a few times.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/log.h"
#include "core/task.h"
#include "engine/auth.h"
#include "engine/engine.h"
#include "engine/net/buffered_reader.h"
#include "engine/net/http_response.h"
#include "engine/net/resolve.h"
#include "engine/quic/profile.h"

namespace hushway::engine {
namespace {

using std::chrono::seconds;

constexpr std::array<std::uint8_t, 4> kProbe = {0x00, 'H', 'W', 'P'};
constexpr int kProbes = 16;
constexpr int kProbeEchoesNeeded = 8;
// Datagrams shorter than an IPv4 header are no packets: late probe echoes, for one.
constexpr std::size_t kMinPacket = 20;
constexpr int kMaxRetries = 6;
constexpr core::Duration kRetryResetAfter = seconds(300);
constexpr std::size_t kAttachReadBuffer = 4096;

bool IsEcho(std::span<const std::uint8_t> d) {
  return d.size() >= kProbe.size() && std::equal(kProbe.begin(), kProbe.end(), d.begin());
}

// The host part of "host:port", or all of it when there is no port.
std::string HostPart(const std::string& host) {
  if (auto parts = net::SplitHostPort(host)) return parts->host;
  return host;
}

}  // namespace

// ---- uplink, fingerprint, text ----------------------------------------------------------------

core::Status quicUplink::sendPacket(std::span<const std::uint8_t> packet) {
  if (packet.size() > conn_->MaxDatagramSize()) {
    auto standby = standby_();
    if (!standby) return core::Fail("quic: packet larger than a datagram and no TCP standby");
    oversized_.fetch_add(1);
    return standby->sendPacket(packet);
  }
  sent_.fetch_add(1);
  return conn_->SendDatagram(packet);
}

core::Status quicUplink::sendBatch(const FrameBatch& batch) {
  std::array<std::span<const std::uint8_t>, FrameBatch::kMaxPackets> fitting;
  std::size_t n = 0;
  const std::size_t max = conn_->MaxDatagramSize();
  for (std::size_t i = 0; i < batch.Count(); ++i) {
    if (batch.Packet(i).size() <= max) {
      fitting[n++] = batch.Packet(i);
    } else if (auto st = sendPacket(batch.Packet(i)); !st) {
      return st;
    }
  }
  sent_.fetch_add(n);
  return conn_->SendDatagrams({fitting.data(), n});
}

const std::map<std::string, std::int64_t>& defaultQUICWeights() {
  static const std::map<std::string, std::int64_t> weights = {{"chrome115", 0},
                                                              {"chrome146", 100}};
  return weights;
}

std::uint64_t quicSeedFor(std::string_view identityKey) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::string_view part : {std::string_view("hushway-quic-fp:"), identityKey}) {
    for (const char c : part) {
      h ^= static_cast<std::uint8_t>(c);
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

std::uint64_t quicSeed() { return quicSeedFor(STRAPKeys().pubkey); }

std::string pickQUICFingerprintSeed(const std::map<std::string, std::int64_t>& weights,
                                    std::uint64_t seed) {
  const auto& known = defaultQUICWeights();
  // A std::map walks its names in ascending byte order already.
  std::map<std::string, std::int64_t> candidates;
  for (const auto& [name, weight] : weights) {
    if (known.contains(name) && weight > 0) candidates.emplace(name, weight);
  }
  if (candidates.empty()) {
    for (const auto& [name, weight] : known) {
      if (weight > 0) candidates.emplace(name, weight);
    }
  }
  std::uint64_t total = 0;
  for (const auto& [name, weight] : candidates) total += static_cast<std::uint64_t>(weight);
  std::uint64_t r = seed % total;
  for (const auto& [name, weight] : candidates) {
    if (r < static_cast<std::uint64_t>(weight)) return name;
    r -= static_cast<std::uint64_t>(weight);
  }
  return candidates.rbegin()->first;
}

std::string pickQUICFingerprint(const std::map<std::string, std::int64_t>& weights) {
  return pickQUICFingerprintSeed(weights, quicSeed());
}

std::string durationText(core::Duration d) {
  const auto whole = std::chrono::round<seconds>(d).count();
  if (whole < 60) return fmt::format("{}s", whole);
  return fmt::format("{}m{}s", whole / 60, whole % 60);
}

// ---- the engine's side ------------------------------------------------------------------------

void Engine::setQUIC(QuicOptions options) {
  std::lock_guard lock(mu_);
  quic_ = std::move(options);
}

void Engine::launchQUIC(const std::string& host, const std::string& sni, const std::string& token,
                        const std::string& proto, const Profile& profile,
                        std::optional<core::IPAddr> server) {
  if (!profile.UDP.Enabled || proto == "tcp") return;
  std::shared_ptr<core::StopSignal> stop;
  {
    std::lock_guard lock(mu_);
    quicRetries_ = 0;
    stop = stop_;
  }
  if (!stop) return;  // the transport is gone already
  startQUIC({host, sni, token, proto, profile, server, std::move(stop)});
}

void Engine::startQUIC(QuicAttempt attempt) {
  tasks_.Add(1);
  core::Go("quic downlink", tasks_, [this, attempt = std::move(attempt)] { tryQUIC(attempt); });
}

void Engine::tryQUIC(const QuicAttempt& a) {
  QuicOptions opt;
  core::Duration resolveLimit;
  core::Clock* clock = nullptr;
  {
    std::lock_guard lock(mu_);
    opt = quic_;
    resolveLimit = recovery_.resolveLimit;
    clock = recovery_.clock != nullptr ? recovery_.clock : &core::SystemClock();
  }
  // 1. The gateway's UDP address: the far end of the TLS stream, else the host name resolved.
  std::optional<core::IPAddr> ip = a.server;
  if (!ip) {
    auto addrs = net::Resolve(HostPart(a.host), resolveLimit);
    if (!addrs || addrs->empty()) return;
    ip = addrs->front();
  }
  // 2-4. The browser to imitate, for this installation and the gateway's address family.
  const std::string fingerprint = pickQUICFingerprint(a.profile.QUICFingerprints);
  auto profile = quic::FindProfile(fingerprint, ip->Is4() ? quic::IpFamily::kV4 : quic::IpFamily::kV6);
  if (!profile) return;
  core::dbgf("quic fingerprint: {}", fingerprint);
  QuicDialRequest req;
  req.gateway = {*ip, opt.port};
  req.profile = *profile;
  req.serverName = a.sni;
  req.alpn = a.profile.UDP.ALPN.empty() ? std::vector<std::string>{"h3"} : a.profile.UDP.ALPN;
  req.idleTimeout = a.profile.UDP.IdleSec > 0 ? seconds(a.profile.UDP.IdleSec) : seconds(30);
  req.keepAlive = a.profile.UDP.KeepaliveSec > 0 ? seconds(a.profile.UDP.KeepaliveSec) : seconds(15);
  req.tls = cfg_;
  req.limit = opt.dialLimit;
  // 5. Dial.
  const QuicDialer dial = opt.dial ? opt.dial : browserQuicDialer(opt.sendLimit);
  auto dialled = dial(req);
  if (!dialled) {
    core::dbgf("quic dial failed, staying on TCP: {}", dialled.error().text());
    return;
  }
  const std::shared_ptr<quicConn> conn = std::move(*dialled);
  auto closer = std::make_shared<quicCloser>(conn);
  // 6-7. The attach exchange on the first stream. The stream goes before the connection.
  {
    auto stream = conn->OpenStream(net::After(opt.attachLimit));
    if (!stream) return (*closer)();
    net::Conn& s = **stream;
    s.SetWriteDeadline(net::After(opt.attachLimit));
    s.SetReadDeadline(net::After(opt.attachLimit));
    net::BufferedReader reader(s, kAttachReadBuffer);
    auto line = net::WriteString(s, a.token + "\n") ? reader.ReadLine()
                                                     : core::Result<std::string>(core::Fail("write"));
    if (!line || net::TrimSpace(*line) != "OK") return (*closer)();
    s.SetReadDeadline(net::kNoDeadline);
    // 8-9. The session may have gone meanwhile; if not, from here on its teardown closes the
    // path too. One step, so that no teardown can come between the check and the closer.
    std::shared_ptr<Device> dev;
    {
      std::lock_guard lock(mu_);
      if (dev_ && stop_ == a.stop && !a.stop->IsSet()) {
        dev = dev_;
        quicStop_ = closer;
      }
    }
    if (!dev) return (*closer)();
    core::ScopeExit done([&] {
      (*closer)();
      std::lock_guard lock(mu_);
      if (quicStop_ == closer) quicStop_.reset();
    });
    // 10. The probe, unless the user asked for UDP outright.
    if (a.proto != "udp" && !quicProbe(*conn)) {
      core::logf("quic probe failed (datagram path unusable) — staying on TCP");
      return;
    }
    // 11-12. Activate, and packets go up as datagrams.
    s.SetWriteDeadline(net::After(opt.attachLimit));
    if (!net::WriteString(s, "ACTIVATE\n")) return;
    const core::TimePoint activated = clock->Now();
    auto up = std::make_shared<quicUplink>(conn, [this] { return tcpStandby(); });
    if (!activateQUIC(a, up)) return;
    core::logf("quic up: datagram path active (mode={})", a.proto);
    // 13.
    quicDownlink(a, *conn, up, *dev, *clock, activated);
    if (const auto n = up->oversizedCount()) {
      core::logf("quic: {} packets too large for a datagram went by TCP", n);
    }
  }
}

bool Engine::quicProbe(quicConn& conn) {
  QuicOptions opt;
  {
    std::lock_guard lock(mu_);
    opt = quic_;
  }
  for (int i = 0; i < kProbes; ++i) {
    if (!conn.SendDatagram(kProbe)) return false;
    std::this_thread::sleep_for(opt.probeGap);
  }
  const auto end = std::chrono::steady_clock::now() + opt.probeWindow;
  int echoes = 0;
  std::vector<std::vector<std::uint8_t>> got;
  while (std::chrono::steady_clock::now() < end) {
    got.clear();
    const auto received = conn.ReceiveDatagrams(got, std::min(end, net::After(opt.probeReceive)));
    if (!received && !received.error().Is(core::ErrorKind::kTimeout)) break;  // the path is gone
    echoes += static_cast<int>(std::count_if(got.begin(), got.end(), IsEcho));
    if (echoes >= kProbeEchoesNeeded) {
      core::dbgf("quic probe: {}/{} echoes (pass)", echoes, kProbes);
      return true;
    }
  }
  core::dbgf("quic probe: {}/{} echoes (need {})", echoes, kProbes, kProbeEchoesNeeded);
  return false;
}

bool Engine::activateQUIC(const QuicAttempt& a, std::shared_ptr<uplink> up) {
  std::unique_lock lock(mu_);
  // A transport stopped since the attach keeps its uplinks cleared and its protocol.
  if (stop_ != a.stop || a.stop->IsSet()) return false;
  up_ = std::move(up);
  snap_.Protocol = "UDP";
  publish(lock);
  return true;
}

void Engine::quicDownlink(const QuicAttempt& a, quicConn& conn,
                          const std::shared_ptr<quicUplink>& up, Device& dev, core::Clock& clock,
                          core::TimePoint activated) {
  QuicOptions opt;
  {
    std::lock_guard lock(mu_);
    opt = quic_;
  }
  // How long the path was up decides the retry count (on the engine's clock, which tests
  // drive); the stall rule looks at real time.
  const auto upFor = [&] { return clock.Now() - activated; };
  auto lastReceive = std::chrono::steady_clock::now();
  std::uint64_t sentAtReceive = up->sentCount();
  std::uint64_t sentAtLook = sentAtReceive;
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::span<const std::uint8_t>> packets;
  while (!a.stop->IsSet()) {
    got.clear();
    // No stall before the silence limit has passed since the last receive, so a sending path
    // first looks then, and after that every receive wait (its unanswered packets may yet
    // reach the limit). With nothing sent since the last look, no more can have gone
    // unanswered: an idle path looks again after the silence limit.
    const bool idle = up->sentCount() == sentAtLook;
    sentAtLook = up->sentCount();
    const net::Deadline look =
        idle ? net::After(opt.stallSilence)
             : std::max(lastReceive + opt.stallSilence, net::After(opt.receiveWait));
    const auto received = conn.ReceiveDatagrams(got, look);
    const auto now = std::chrono::steady_clock::now();
    if (!received) {
      if (a.stop->IsSet()) return;
      if (!received.error().Is(core::ErrorKind::kTimeout)) {
        revertToTCP(a, up, upFor(),
                    fmt::format("quic dropped, reverted to TCP: {}", received.error().text()));
        return;
      }
      // Silence alone is an idle session; silence while we keep sending is a dead downstream.
      const std::uint64_t unanswered = up->sentCount() - sentAtReceive;
      if (unanswered >= opt.stallPackets && now - lastReceive >= opt.stallSilence) {
        revertToTCP(a, up, upFor(),
                    fmt::format("quic downstream stalled ({} pkts sent, silent {}) — reverted to TCP",
                                unanswered, durationText(now - lastReceive)));
        return;
      }
      continue;
    }
    lastReceive = now;
    sentAtReceive = up->sentCount();
    packets.clear();
    std::size_t bytes = 0;
    for (const auto& d : got) {
      if (d.size() < kMinPacket) continue;
      packets.emplace_back(d);
      bytes += d.size();
    }
    (void)dev.WritePackets(packets);  // a lost packet is the adapter's affair, as on the TLS stream
    rx_.fetch_add(bytes);
  }
}

void Engine::revertToTCP(const QuicAttempt& a, const std::shared_ptr<quicUplink>& up,
                         core::Duration upFor, const std::string& message) {
  core::logf("{}", message);
  auto standby = tcpStandby();
  if (!standby) {
    // The TLS stream died while QUIC carried the traffic: nothing is left to fall back to.
    onDrop("connection lost");
    return;
  }
  // Only over our own uplink: the upstream task may have fallen back already.
  (void)replaceUplink(up, standby);
  setProtocol("TCP");
  scheduleQUICRetry(a, upFor);
}

void Engine::scheduleQUICRetry(const QuicAttempt& a, core::Duration upFor) {
  int n = 0;
  core::Clock* clock = nullptr;
  {
    std::lock_guard lock(mu_);
    if (upFor >= kRetryResetAfter) quicRetries_ = 0;
    n = quicRetries_++;
    clock = recovery_.clock != nullptr ? recovery_.clock : &core::SystemClock();
  }
  if (n >= kMaxRetries) {
    core::logf("quic: UDP path keeps failing; staying on TCP for this session");
    return;
  }
  const core::Duration delay = std::min<core::Duration>(seconds(5) * (1 << n), seconds(60));
  core::logf("quic: retrying the UDP path in {} (attempt {}/{})", durationText(delay), n + 1,
             kMaxRetries);
  tasks_.Add(1);
  core::Go("quic retry", tasks_, [this, a, delay, clock] {
    if (clock->WaitFor(delay, a.stop.get())) return;  // the transport went first
    if (Snapshot().State != kConnected) return;
    tryQUIC(a);
  });
}

}  // namespace hushway::engine
