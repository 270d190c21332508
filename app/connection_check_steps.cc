#include "app/connection_check_steps.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/gateway_path.h"
#include "app/udp_relay.h"
#include "engine/auth.h"
#include "engine/cstp.h"
#include "engine/dialer.h"
#include "engine/negotiate.h"
#include "engine/net/client_hello.h"
#include "engine/net/http_response.h"
#include "engine/net/resolve.h"
#include "engine/net/tcp_conn.h"
#include "engine/net/tls_conn.h"
#include "engine/quic/profile.h"
#include "engine/quic/quic_connection.h"
#include "engine/quic_attempt.h"
#include "engine/quic_fingerprint.h"

namespace hushway::app {
namespace {

using Clock = std::chrono::steady_clock;

// Requests sent together in the transfer, so that a long path costs few round trips.
constexpr int kTransferBatch = 4;

std::int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string Seconds(core::Duration d) {
  return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

std::string Kb(std::uint64_t bytes) { return fmt::format("{:.1f} KB", bytes / 1024.0); }

bool InNet(const core::IPAddr& ip, std::string_view cidr) {
  const auto net = core::IPNet::Parse(cidr);
  if (!net || net->addr.Is4() != ip.Is4()) return false;
  const auto& a = ip.Bytes16();
  const auto& b = net->addr.Bytes16();
  const int offset = ip.Is4() ? 12 : 0;
  for (int bit = 0; bit < net->prefix; ++bit) {
    const int byte = offset + bit / 8;
    const int mask = 0x80 >> (bit % 8);
    if ((a[byte] & mask) != (b[byte] & mask)) return false;
  }
  return true;
}

// How a stream's failure reads: the filter's signature, if it left one.
std::string StreamVerdict(const core::Error& e, std::string_view onTimeout) {
  if (e.Is(core::ErrorKind::kTimeout)) return std::string(onTimeout);
  if (e.Is(core::ErrorKind::kConnectionReset)) return "reset";
  if (e.Is(core::ErrorKind::kEndOfStream) || e.Is(core::ErrorKind::kTruncated)) return "closed";
  return "failed";
}

// Counts what comes back on a stream, for the transfer.
class CountingConn final : public net::Conn {
 public:
  explicit CountingConn(net::Conn& inner) : inner_(inner) {}
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    auto n = inner_.Read(buf);
    if (n) received_ += *n;
    return n;
  }
  core::Status Write(std::span<const std::uint8_t> data) override {
    auto ok = inner_.Write(data);
    if (ok) sent_ += data.size();
    return ok;
  }
  void SetReadDeadline(net::Deadline d) override { inner_.SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_.SetWriteDeadline(d); }
  void Close() override { inner_.Close(); }
  std::optional<net::SocketAddr> RemoteAddr() const override { return inner_.RemoteAddr(); }
  std::uint64_t received() const { return received_; }
  std::uint64_t sent() const { return sent_; }

 private:
  net::Conn& inner_;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
};

class CheckRun {
 public:
  CheckRun(const CheckRequest& request, const CheckLimits& limits,
           const std::function<void(const CheckStep&)>& onStep)
      : request_(request), limits_(limits), onStep_(onStep) {
    std::tie(dialAddr_, name_) = engine::hostAndSNI(request.server);
    report_.server = name_;
  }

  ConnectionCheck Run() {
    Resolve();
    Tcp();
    Tls();
    Gateway();
    Transfer();
    if (tls_) tls_->Close();
    Login();
    UdpPath();
    if (tunnel_.conn) {
      (void)engine::writeFrame(*tunnel_.conn, engine::frameDisconnect, {});
      tunnel_.conn->Close();
    }
    return std::move(report_);
  }

 private:
  void Record(std::string_view step, std::string_view title, StepStatus status, std::string verdict,
              std::string detail, Clock::time_point start) {
    CheckStep s{std::string(step),  std::string(title), status,
                std::move(verdict), std::move(detail),  MsSince(start)};
    if (onStep_) onStep_(s);
    report_.steps.push_back(std::move(s));
  }
  void Skip(std::string_view step, std::string_view title, std::string why) {
    Record(step, title, StepStatus::kSkip, "skipped", std::move(why), Clock::now());
  }

  void Resolve() {
    constexpr std::string_view kTitle = "Name resolution";
    const auto start = Clock::now();
    if (auto literal = core::IPAddr::Parse(name_)) {
      addresses_ = {*literal};
      return Record(kStepResolve, kTitle, StepStatus::kPass, "ok",
                    name_ + " is an address: nothing to look up", start);
    }
    auto found = net::Resolve(name_, limits_.resolve);
    if (!found || found->empty()) {
      return Record(kStepResolve, kTitle, StepStatus::kFail, "failed",
                    found ? "no address" : found.error().text(), start);
    }
    addresses_ = *found;
    std::vector<std::string> shown, bogus;
    for (const core::IPAddr& ip : addresses_) {
      shown.push_back(ip.ToString());
      if (const std::string why = bogusAddressReason(ip); !why.empty()) {
        bogus.push_back(fmt::format("{}, {}", ip.ToString(), why));
      }
    }
    if (!bogus.empty() && !isLocalName(name_)) {
      return Record(kStepResolve, kTitle, StepStatus::kFail, "tampered",
                    fmt::format("{}", fmt::join(bogus, "; ")), start);
    }
    Record(kStepResolve, kTitle, StepStatus::kPass, "ok", fmt::format("{}", fmt::join(shown, ", ")),
           start);
  }

  void Tcp() {
    constexpr std::string_view kTitle = "TCP connection";
    if (addresses_.empty()) return Skip(kStepTcp, kTitle, "no address to connect to");
    const auto start = Clock::now();
    auto tcp = net::DialTCP(dialAddr_, limits_.connect);
    if (!tcp) {
      const core::Error& e = tcp.error();
      std::string verdict = "failed";
      if (e.Is(core::ErrorKind::kTimeout)) verdict = "timeout";
      if (e.Is(core::ErrorKind::kConnectionRefused) || e.Is(core::ErrorKind::kConnectionReset)) {
        verdict = "reset";
      }
      return Record(kStepTcp, kTitle, StepStatus::kFail, verdict,
                    verdict == "timeout" ? fmt::format("no answer to the connection within {}",
                                                       Seconds(limits_.connect))
                                         : e.text(),
                    start);
    }
    tcp_ = std::move(*tcp);
    gatewayIP_ = tcp_->RemoteAddr() ? std::optional(tcp_->RemoteAddr()->ip) : std::nullopt;
    Record(kStepTcp, kTitle, StepStatus::kPass, "ok",
           fmt::format("{} took the connection",
                       tcp_->RemoteAddr() ? tcp_->RemoteAddr()->ToString() : dialAddr_),
           start);
  }

  void Tls() {
    constexpr std::string_view kTitle = "TLS handshake";
    if (!tcp_) return Skip(kStepTls, kTitle, "no TCP connection");
    const auto start = Clock::now();
    auto tls = net::TlsClient(std::move(tcp_), {.server_name = name_, .verify = true},
                              net::After(limits_.handshake));
    if (!tls) {
      const core::Error& e = tls.error();
      std::string verdict = StreamVerdict(e, "hung");
      if (verdict == "failed" && e.text().find("certificate verify failed") != std::string::npos) {
        verdict = "certificate";
      }
      std::string detail = e.text();
      if (verdict == "hung") {
        detail = fmt::format("the hello went out; no answer within {}", Seconds(limits_.handshake));
      } else if (verdict == "reset" || verdict == "closed") {
        detail = fmt::format("the connection was {} after the hello", verdict);
      }
      return Record(kStepTls, kTitle, StepStatus::kFail, verdict, detail, start);
    }
    tls_ = std::move(*tls);
    Record(kStepTls, kTitle, StepStatus::kPass, "ok",
           fmt::format("{}, {}, certificate valid for {}", net::VersionName(tls_->Version()),
                       tls_->CipherName(), name_),
           start);
  }

  // A failure of the knocked request or of the transfer, as a verdict and its detail.
  std::pair<std::string, std::string> RequestFailure(const core::Error& e) const {
    if (e.Is(core::ErrorKind::kGatewayKeyMismatch)) {
      return {"refused", "an ordinary web page answered: the knock was not accepted"};
    }
    return {StreamVerdict(e, "hung"), e.text()};
  }

  void Gateway() {
    constexpr std::string_view kTitle = "Gateway answer";
    if (!tls_) return Skip(kStepGateway, kTitle, "no TLS stream");
    const auto start = Clock::now();
    counted_ = std::make_unique<CountingConn>(*tls_);
    reader_ = std::make_unique<net::BufferedReader>(*counted_);
    auto answered =
        requestLoginForm(*counted_, *reader_, probeClientID(), name_, net::After(limits_.answer));
    if (!answered) {
      auto [verdict, detail] = RequestFailure(answered.error());
      if (verdict == "hung") detail = fmt::format("no answer within {}", Seconds(limits_.answer));
      reader_.reset();
      return Record(kStepGateway, kTitle, StepStatus::kFail, verdict, detail, start);
    }
    Record(kStepGateway, kTitle, StepStatus::kPass, "ok",
           "the gateway answered a knocked request with its login form", start);
  }

  void Transfer() {
    constexpr std::string_view kTitle = "Short transfer";
    if (!reader_) return Skip(kStepTransfer, kTitle, "no answer from the gateway");
    const auto start = Clock::now();
    const auto end = start + limits_.transfer;
    const std::uint64_t base = counted_->received();
    const engine::clientID id = probeClientID();
    std::string batch;
    for (int i = 0; i < kTransferBatch; ++i) {
      batch += engine::authRequest(id, name_, "/", engine::initDocument(name_));
    }
    const auto got = [&] { return counted_->received() - base; };
    while (got() < limits_.transferBytes && Clock::now() < end) {
      counted_->SetWriteDeadline(net::After(limits_.stall));
      core::Status step = net::WriteString(*counted_, batch);
      for (int i = 0; step && i < kTransferBatch; ++i) {
        counted_->SetReadDeadline(net::After(limits_.stall));
        auto answer = net::ReadHttpResponse(*reader_);
        if (!answer) step = std::unexpected(answer.error());
      }
      if (!step) {
        auto [verdict, detail] = RequestFailure(step.error());
        if (verdict == "hung") verdict = "stalled";
        detail = verdict == "stalled" ? fmt::format("after {} back, nothing more for {}", Kb(got()),
                                                    Seconds(limits_.stall))
                                      : fmt::format("after {} back: {}", Kb(got()), detail);
        return Record(kStepTransfer, kTitle, StepStatus::kFail, verdict, detail, start);
      }
    }
    Record(
        kStepTransfer, kTitle, StepStatus::kPass, "ok",
        fmt::format("{} back{}", Kb(got()),
                    got() < limits_.transferBytes ? " before the time ran out (a slow path)" : ""),
        start);
  }

  void Login() {
    constexpr std::string_view kTitle = "Login";
    if (!request_.login) return Skip(kStepLogin, kTitle, "not asked for");
    const auto start = Clock::now();
    engine::anyConnectDialer dialer(engine::Config{},
                                    engine::DialLimits{limits_.connect, limits_.handshake});
    auto conn = dialer.Dial(dialAddr_, name_);
    if (!conn) {
      return Record(kStepLogin, kTitle, StepStatus::kFail, "failed", conn.error().text(), start);
    }
    tunnel_ = engine::GatewayStream::Wrap(std::move(*conn));
    const engine::clientID id = probeClientID();
    auto token = engine::cstpAuth(*tunnel_.conn, *tunnel_.reader, id, name_, request_.login->user,
                                  request_.login->pass);
    if (!token) {
      tunnel_.conn->Close();
      tunnel_ = {};
      const bool rejected = token.error().Is(core::ErrorKind::kLoginRejected);
      return Record(kStepLogin, kTitle, StepStatus::kFail, rejected ? "rejected" : "failed",
                    token.error().text(), start);
    }
    auto negotiated = engine::negotiateTunnel(tunnel_, dialer, dialAddr_, name_, id, *token);
    if (!negotiated) {
      tunnel_.conn->Close();
      tunnel_ = {};
      return Record(kStepLogin, kTitle, StepStatus::kFail, "failed",
                    "signed in, but the tunnel was refused: " + negotiated.error().text(), start);
    }
    token_ = *token;
    profile_ = negotiated->profile;
    const auto& address = negotiated->config.Address;
    Record(kStepLogin, kTitle, StepStatus::kPass, "ok",
           fmt::format("signed in as {}; the tunnel was offered{}", request_.login->user,
                       address ? " with the address " + address->ToString() : ""),
           start);
  }

  void UdpPath() {
    constexpr std::string_view kUdp = "UDP port 443";
    constexpr std::string_view kQuic = "QUIC handshake";
    constexpr std::string_view kDatagrams = "Datagrams both ways";
    const auto skipAll = [&](const std::string& why) {
      Skip(kStepUdp, kUdp, why);
      Skip(kStepQuic, kQuic, why);
      Skip(kStepDatagrams, kDatagrams, why);
    };
    const std::optional<core::IPAddr> ip = gatewayIP_           ? gatewayIP_
                                           : addresses_.empty() ? std::nullopt
                                                                : std::optional(addresses_.front());
    if (!ip) return skipAll("no address to send to");
    if (profile_ && !profile_->UDP.Enabled) return skipAll("the gateway offers no UDP path");
    const net::SocketAddr gateway{*ip, 443};
    const std::string fingerprint = engine::pickQUICFingerprint(
        profile_ ? profile_->QUICFingerprints : std::map<std::string, std::int64_t>{});
    auto profile =
        quic::FindProfile(fingerprint, ip->Is4() ? quic::IpFamily::kV4 : quic::IpFamily::kV6);
    auto relay = UdpRelay::Start(gateway);
    if (!profile || !relay) {
      return skipAll(profile ? relay.error().text() : profile.error().text());
    }
    auto socket = net::UdpSocket::Open((*relay)->address().ip);
    if (!socket) return skipAll(socket.error().text());
    const auto start = Clock::now();
    quic::QuicSettings settings;
    settings.profile = *profile;
    settings.server_name = name_;
    if (profile_ && !profile_->UDP.ALPN.empty()) settings.alpn = profile_->UDP.ALPN;
    auto conn = quic::QuicConnection::Dial(std::move(*socket), (*relay)->address(),
                                           std::move(settings), net::After(limits_.quicDial));
    const std::uint64_t back = (*relay)->Received();
    if (back == 0) {
      Record(kStepUdp, kUdp, StepStatus::kFail, "blocked",
             fmt::format("nothing came back from {} within {}", gateway.ToString(),
                         Seconds(limits_.quicDial)),
             start);
    } else {
      Record(kStepUdp, kUdp, StepStatus::kPass, "ok",
             fmt::format("{} answered on UDP", gateway.ToString()), start);
    }
    if (!conn) {
      if (back == 0) {
        Skip(kStepQuic, kQuic, "nothing came back on UDP");
      } else {
        Record(kStepQuic, kQuic, StepStatus::kFail, "failed", conn.error().text(), start);
      }
      return Skip(kStepDatagrams, kDatagrams, "no QUIC connection");
    }
    Record(kStepQuic, kQuic, StepStatus::kPass, "ok",
           fmt::format("done as {} {}", (*profile)->client, (*profile)->version), start);
    Datagrams(**conn, kDatagrams);
    (*conn)->CloseWithError(0, "");
  }

  void Datagrams(quic::QuicConnection& conn, std::string_view title) {
    const auto start = Clock::now();
    if (!token_.empty()) {
      if (auto refused = Attach(conn)) {
        return Record(kStepDatagrams, title, StepStatus::kFail, "refused", *refused, start);
      }
    }
    int sent = 0;
    for (; sent < engine::kProbes; ++sent) {
      if (!conn.SendDatagram(engine::kProbe,
                             net::After(limits_.probeGap + std::chrono::seconds(1))))
        break;
      std::this_thread::sleep_for(limits_.probeGap);
    }
    int echoes = 0;
    const auto end = Clock::now() + limits_.probeWindow;
    while (echoes < engine::kProbeEchoesNeeded && Clock::now() < end) {
      auto d = conn.ReceiveDatagram(end);
      if (!d) break;
      if (engine::isProbeEcho(*d)) ++echoes;
    }
    const std::string counted = fmt::format("{} of {} probes came back", echoes, engine::kProbes);
    if (echoes >= engine::kProbeEchoesNeeded) {
      return Record(kStepDatagrams, title, StepStatus::kPass, "ok", counted, start);
    }
    if (token_.empty()) {
      return Record(kStepDatagrams, title, StepStatus::kSkip, "unknown",
                    counted +
                        "; a gateway may answer them only within a session (the login step "
                        "checks with one)",
                    start);
    }
    Record(kStepDatagrams, title, StepStatus::kFail, "one-way", counted, start);
  }

  // Attaches the connection to the session of the login step; why not, when it fails.
  std::optional<std::string> Attach(quic::QuicConnection& conn) {
    auto stream = conn.OpenBidiStream(net::After(limits_.attach));
    if (!stream) return stream.error().text();
    (*stream)->SetWriteDeadline(net::After(limits_.attach));
    (*stream)->SetReadDeadline(net::After(limits_.attach));
    net::BufferedReader reader(**stream, 4096);
    if (auto sent = net::WriteString(**stream, token_ + "\n"); !sent) return sent.error().text();
    auto line = reader.ReadLine();
    if (!line) return "no answer to the attach: " + line.error().text();
    if (net::TrimSpace(*line) != "OK") {
      return fmt::format("the gateway refused the attach ({})", net::TrimSpace(*line));
    }
    return std::nullopt;
  }

  const CheckRequest& request_;
  const CheckLimits& limits_;
  const std::function<void(const CheckStep&)>& onStep_;
  std::string dialAddr_;
  std::string name_;
  ConnectionCheck report_;

  std::vector<core::IPAddr> addresses_;
  std::optional<core::IPAddr> gatewayIP_;  // where the TCP connection went
  std::unique_ptr<net::TcpConn> tcp_;
  std::unique_ptr<net::TlsConn> tls_;
  std::unique_ptr<CountingConn> counted_;        // over tls_
  std::unique_ptr<net::BufferedReader> reader_;  // over counted_; set once the gateway answered
  engine::GatewayStream tunnel_;                 // the login step's session
  std::string token_;                            // secret
  std::optional<engine::Profile> profile_;
};

}  // namespace

std::string bogusAddressReason(const core::IPAddr& ip) {
  struct Range {
    std::string_view cidr;
    std::string_view why;
  };
  static constexpr Range kRanges[] = {
      {"0.0.0.0/8", "an unspecified address"},
      {"10.0.0.0/8", "a private address"},
      {"100.64.0.0/10", "a carrier's shared address"},
      {"127.0.0.0/8", "the loopback address"},
      {"169.254.0.0/16", "a link-local address"},
      {"172.16.0.0/12", "a private address"},
      {"192.168.0.0/16", "a private address"},
      {"224.0.0.0/4", "a multicast address"},
      {"240.0.0.0/4", "a reserved address"},
      {"::/128", "an unspecified address"},
      {"::1/128", "the loopback address"},
      {"fc00::/7", "a private address"},
      {"fe80::/10", "a link-local address"},
      {"ff00::/8", "a multicast address"},
  };
  for (const Range& r : kRanges) {
    if (InNet(ip, r.cidr)) return std::string(r.why);
  }
  return "";
}

bool isLocalName(std::string_view name) {
  const std::string lower = net::AsciiLower(name);
  if (lower.find('.') == std::string::npos) return true;  // a bare host name of the LAN
  for (std::string_view suffix : {".local", ".lan", ".home", ".home.arpa", ".internal",
                                  ".localdomain", ".localhost", ".corp"}) {
    if (lower.ends_with(suffix)) return true;
  }
  return false;
}

ConnectionCheck RunConnectionCheck(const CheckRequest& request, const CheckLimits& limits,
                                   const std::function<void(const CheckStep&)>& onStep) {
  return CheckRun(request, limits, onStep).Run();
}

}  // namespace hushway::app
