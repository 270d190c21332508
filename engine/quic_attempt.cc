#include "engine/quic_attempt.h"

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/task.h"
#include "engine/net/buffered_reader.h"
#include "engine/net/http_response.h"
#include "engine/net/resolve.h"
#include "engine/quic/profile.h"
#include "engine/quic_fingerprint.h"

namespace hushway::engine {
namespace {

using std::chrono::seconds;

// Datagrams shorter than an IPv4 header are no packets: late probe echoes, for one.
constexpr std::size_t kMinPacket = 20;
constexpr std::size_t kAttachReadBuffer = 4096;

}  // namespace

bool isProbeEcho(std::span<const std::uint8_t> d) {
  return d.size() >= kProbe.size() && std::equal(kProbe.begin(), kProbe.end(), d.begin());
}

namespace {

// The host part of "host:port", or all of it when there is no port.
std::string HostPart(const std::string& host) {
  if (auto parts = net::SplitHostPort(host)) return parts->host;
  return host;
}

QuicDialRequest DialRequest(const QuicInputs& in, const QuicPlace& place, const core::IPAddr& ip,
                            const quic::Profile* profile) {
  QuicDialRequest req;
  req.gateway = {ip, place.options.port};
  req.profile = profile;
  req.serverName = in.sni;
  req.alpn = in.profile.UDP.ALPN.empty() ? std::vector<std::string>{"h3"} : in.profile.UDP.ALPN;
  req.idleTimeout = in.profile.UDP.IdleSec > 0 ? seconds(in.profile.UDP.IdleSec) : seconds(30);
  req.keepAlive =
      in.profile.UDP.KeepaliveSec > 0 ? seconds(in.profile.UDP.KeepaliveSec) : seconds(15);
  req.tls = place.tls;
  req.limit = place.options.dialLimit;
  return req;
}

// Writes the packets among `got` to the adapter; shorter datagrams are no packets.
void Deliver(const QuicPlace& place, const std::vector<std::vector<std::uint8_t>>& got,
             std::vector<std::span<const std::uint8_t>>& packets) {
  packets.clear();
  std::size_t bytes = 0;
  for (const auto& d : got) {
    if (d.size() < kMinPacket) continue;
    packets.emplace_back(d);
    bytes += d.size();
  }
  (void)place.dev->WritePackets(packets);  // a lost packet is the adapter's affair
  place.path->rx.fetch_add(bytes);
}

// After a revert, the datagrams still on their way: to the adapter, until the TLS stream
// brings packets (the gateway's downlink has come over to it: `deliveries` grew) or the drain
// limit has passed.
void Drain(const QuicPlace& place, quicConn& conn, std::uint64_t deliveries,
           core::Duration ago) {
  const net::Deadline end = net::After(place.options.drainLimit - ago);
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::span<const std::uint8_t>> packets;
  const auto overtaken = [&] { return place.path->streamDeliveries.load() != deliveries; };
  while (!place.stop->IsSet() && !overtaken()) {
    got.clear();
    if (!conn.ReceiveDatagrams(got, end)) return;  // the time is up, or the path is gone
    if (overtaken()) return;
    Deliver(place, got, packets);
  }
}

// The downlink loop of an active path: datagrams to the adapter until the transport stops, or
// the path fails, goes silent while we keep sending, or can no longer take the uplink; then
// both directions go back to the TLS stream.
QuicOutcome Downlink(const QuicPlace& place, const QuicGates& gates, quicConn& conn,
                     const std::shared_ptr<quicUplink>& up, core::TimePoint activated) {
  const QuicOptions& opt = place.options;
  // How long the path was up decides the retry count (on the engine's clock, which tests
  // drive); the stall rule looks at real time.
  // `ago`: the traffic moved that long before (the upstream moved it itself).
  const auto revert = [&](const std::string& message,
                          core::Duration ago = core::Duration::zero()) -> QuicOutcome {
    core::logf("{}", message);
    if (!place.path->Revert(up)) return {QuicOutcome::Kind::kStopped};  // detached meanwhile
    const core::TimePoint at = place.clock->Now() - ago;
    const std::uint64_t deliveries = place.path->streamDeliveries.load();
    gates.reverted();
    Drain(place, conn, deliveries, ago);
    return {QuicOutcome::Kind::kReverted, at - activated, at};
  };
  // A sign of life: a datagram from the gateway, or its acknowledgement of ours (an upload
  // that gets no answers is no silent path).
  auto lastLife = std::chrono::steady_clock::now();
  std::uint64_t sentAtLife = up->sentCount();
  std::uint64_t ackedAtLife = conn.DatagramsAcked();
  std::uint64_t sentAtLook = sentAtLife;
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::span<const std::uint8_t>> packets;
  while (!place.stop->IsSet()) {
    // The upstream moved the traffic to the stream when a datagram could not be sent.
    if (auto failed = up->failure()) {
      return revert(fmt::format("quic send failed, reverted to TCP: {}", failed->error.text()),
                    std::chrono::steady_clock::now() - failed->at);
    }
    got.clear();
    // No stall before the silence limit has passed since the last sign of life, so a sending
    // path first looks then, and after that every receive wait (its unanswered packets may yet
    // reach the limit). With nothing sent since the last look, no more can have gone
    // unanswered: an idle path looks again after the silence limit.
    const bool idle = up->sentCount() == sentAtLook;
    sentAtLook = up->sentCount();
    const net::Deadline look =
        idle ? net::After(opt.stallSilence)
             : std::max(lastLife + opt.stallSilence, net::After(opt.receiveWait));
    const auto received = conn.ReceiveDatagrams(got, look);
    const auto now = std::chrono::steady_clock::now();
    if (const std::uint64_t acked = conn.DatagramsAcked(); received || acked != ackedAtLife) {
      lastLife = now;
      sentAtLife = up->sentCount();
      ackedAtLife = acked;
    }
    if (received) {
      Deliver(place, got, packets);
      continue;
    }
    if (place.stop->IsSet()) break;
    if (!received.error().Is(core::ErrorKind::kTimeout)) {
      return revert(fmt::format("quic dropped, reverted to TCP: {}", received.error().text()));
    }
    // Silence alone is an idle session; silence while we keep sending is a dead path.
    const std::uint64_t unanswered = up->sentCount() - sentAtLife;
    if (unanswered >= opt.stallPackets && now - lastLife >= opt.stallSilence) {
      return revert(
          fmt::format("quic downstream stalled ({} pkts sent, silent {}) — reverted to TCP",
                      unanswered, durationText(now - lastLife)));
    }
  }
  return {QuicOutcome::Kind::kStopped};
}

}  // namespace

QuicOutcome tryQUIC(const QuicInputs& in, const QuicPlace& place, const QuicGates& gates) {
  const QuicOutcome notUp{QuicOutcome::Kind::kNotUp};
  const QuicOutcome stopped{QuicOutcome::Kind::kStopped};
  const QuicOptions& opt = place.options;
  // 1. The gateway's UDP address: the far end of the TLS stream, else the host name resolved.
  std::optional<core::IPAddr> ip = in.server;
  if (!ip) {
    auto addrs = net::Resolve(HostPart(in.host), place.resolveLimit);
    if (!addrs || addrs->empty()) return notUp;
    ip = addrs->front();
  }
  // 2-4. The browser to imitate, for this installation and the gateway's address family.
  const std::string fingerprint = pickQUICFingerprint(in.profile.QUICFingerprints);
  auto profile =
      quic::FindProfile(fingerprint, ip->Is4() ? quic::IpFamily::kV4 : quic::IpFamily::kV6);
  if (!profile) return notUp;
  core::dbgf("quic fingerprint: {}", fingerprint);
  // 5. Dial.
  const QuicDialer dial = opt.dial ? opt.dial : browserQuicDialer(opt.sendLimit);
  auto dialled = dial(DialRequest(in, place, *ip, *profile));
  if (!dialled) {
    core::dbgf("quic dial failed, staying on TCP: {}", dialled.error().text());
    return notUp;
  }
  const std::shared_ptr<quicConn> conn = std::move(*dialled);
  auto closer = std::make_shared<quicCloser>(conn);
  core::ScopeExit close([&] { (*closer)(); });
  // 6-7. The attach exchange on the first stream. The stream goes before the connection.
  auto stream = conn->OpenStream(net::After(opt.attachLimit));
  if (!stream) return notUp;
  net::Conn& s = **stream;
  s.SetWriteDeadline(net::After(opt.attachLimit));
  s.SetReadDeadline(net::After(opt.attachLimit));
  net::BufferedReader reader(s, kAttachReadBuffer);
  auto line = net::WriteString(s, in.token + "\n")
                  ? reader.ReadLine()
                  : core::Result<std::string>(core::Fail("write"));
  if (!line || net::TrimSpace(*line) != "OK") return notUp;
  s.SetReadDeadline(net::kNoDeadline);
  // 8-9. The session may have gone meanwhile; if not, from here on its stop closes the path.
  if (!gates.attached(closer)) return stopped;
  // 10. The probe, unless the user asked for UDP outright.
  if (in.proto != "udp" && !quicProbe(*conn, opt)) {
    core::logf("quic probe failed (datagram path unusable) — staying on TCP");
    return notUp;
  }
  // 11-12. Activate, and packets go up as datagrams.
  s.SetWriteDeadline(net::After(opt.attachLimit));
  if (!net::WriteString(s, "ACTIVATE\n")) return notUp;
  const core::TimePoint activated = place.clock->Now();
  std::weak_ptr<DataPath> path = place.path;
  auto up = std::make_shared<quicUplink>(conn, [path]() -> std::shared_ptr<uplink> {
    auto p = path.lock();
    return p ? p->Standby() : nullptr;
  });
  if (!gates.activated(up)) return stopped;
  core::logf("quic up: datagram path active (mode={})", in.proto);
  // 13.
  const QuicOutcome out = Downlink(place, gates, *conn, up, activated);
  if (const auto n = up->oversizedCount()) {
    core::logf("quic: {} packets too large for a datagram went by TCP", n);
  }
  return out;
}

bool quicProbe(quicConn& conn, const QuicOptions& opt) {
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
    echoes += static_cast<int>(std::count_if(got.begin(), got.end(), isProbeEcho));
    if (echoes >= kProbeEchoesNeeded) {
      core::dbgf("quic probe: {}/{} echoes (pass)", echoes, kProbes);
      return true;
    }
  }
  core::dbgf("quic probe: {}/{} echoes (need {})", echoes, kProbes, kProbeEchoesNeeded);
  return false;
}

std::string durationText(core::Duration d) {
  const auto whole = std::chrono::round<seconds>(d).count();
  if (whole < 60) return fmt::format("{}s", whole);
  return fmt::format("{}m{}s", whole / 60, whole % 60);
}

}  // namespace hushway::engine
