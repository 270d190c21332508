#include "app/fingerprint_local.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/fingerprint.h"
#include "app/fingerprint_quic.h"
#include "engine/net/gateway_hello.h"
#include "engine/net/tcp_conn.h"
#include "engine/net/udp_socket.h"
#include "engine/quic/flight_capture.h"
#include "engine/quic/profile_check.h"
#include "hushway/build_settings.h"

namespace hushway::app {
namespace {

using namespace std::chrono_literals;

// The gateway hello to a listener on loopback that takes it and hangs up.
core::Result<net::ClientHello> LocalGatewayHello() {
  auto listener = net::TcpListener::Listen("127.0.0.1:0");
  if (!listener) return core::Fail(listener.error());
  std::thread taker([l = listener->get()] {
    auto conn = l->Accept();
    if (!conn) return;
    std::uint8_t buf[4096];
    (*conn)->SetReadDeadline(net::After(2s));
    (void)(*conn)->Read(buf);
    (*conn)->Close();
  });
  SentHello sent =
      SendGatewayHello((*listener)->LocalAddr().ToString(), "", {.dial = 2s, .handshake = 2s});
  (*listener)->Close();
  taker.join();
  if (sent.bytes.empty() && !sent.tls) return core::Fail(sent.tls.error());
  return net::ParseClientHelloRecords(sent.bytes);
}

enum class Verdict { kMatches, kDiffers, kNotChecked };

Verdict Of(const std::vector<std::string>& mismatches) {
  return mismatches.empty() ? Verdict::kMatches : Verdict::kDiffers;
}

// One path's report, ending with its verdict.
Verdict ReportTcp(std::ostream& out) {
  out << "tcp: the gateway hello\n";
  auto hello = LocalGatewayHello();
  if (!hello) {
    out << FormatVerdict("the gateway hello", {"no hello to show: " + hello.error().text()});
    return Verdict::kDiffers;
  }
  const auto mismatches = net::GatewayHelloMismatches(*hello);
  out << FormatHello(*hello, net::HelloTransport::kTcp)
      << FormatVerdict("the gateway hello", mismatches);
  return Of(mismatches);
}

Verdict ReportQuic(std::ostream& out, const quic::Profile& profile) {
  const std::string what = fmt::format("{} {}", profile.client, profile.version);
  out << fmt::format("quic: {} ({}), server name {}\n", profile.name, what, build::kDefaultGateway);
  if (profile.family == quic::IpFamily::kV6 && !net::UdpSocket::Open(*core::IPAddr::Parse("::1"))) {
    out << "not checked: this machine has no IPv6 loopback\n";
    return Verdict::kNotChecked;
  }
  std::vector<std::string> mismatches;
  auto sent = quic::CaptureFirstFlight(profile, build::kDefaultGateway);
  auto flight = sent ? quic::DecodeFirstFlight(*sent)
                     : core::Result<quic::FirstFlight>(core::Fail(sent.error()));
  if (flight) {
    out << FormatFirstFlight(*flight);
    const std::vector<std::string> alpn = {"h3"};
    mismatches = quic::FirstFlightMismatches(*flight, profile, build::kDefaultGateway, alpn);
  } else {
    mismatches.push_back("no first flight to show: " + flight.error().text());
  }
  out << FormatVerdict(what, mismatches);
  return Of(mismatches);
}

}  // namespace

int RunLocalFingerprint(std::ostream& out) {
  std::vector<Verdict> verdicts = {ReportTcp(out)};
  for (const quic::Profile& profile : quic::AllProfiles()) {
    verdicts.push_back(ReportQuic(out, profile));
  }
  const auto count = [&](Verdict v) { return std::count(verdicts.begin(), verdicts.end(), v); };
  const auto checked = count(Verdict::kMatches) + count(Verdict::kDiffers);
  if (count(Verdict::kDiffers) == 0) {
    out << fmt::format("all {} hellos match their profiles\n", checked);
    return kExitOk;
  }
  out << fmt::format("{} of {} hellos do not match their profiles\n", count(Verdict::kDiffers),
                     checked);
  return kExitFailed;
}

}  // namespace hushway::app
