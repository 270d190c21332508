#include "app/fingerprint_quic.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "app/commands.h"
#include "app/fingerprint.h"
#include "app/udp_relay.h"
#include "engine/net/resolve.h"
#include "engine/net/udp_socket.h"
#include "engine/quic/profile_check.h"
#include "engine/quic/quic_connection.h"
#include "engine/quic/transport_params.h"

namespace hushway::app {
namespace {

using Bytes = std::vector<uint8_t>;

int Usage(std::ostream& err) {
  err << "usage: hushway fingerprint --quic PROFILE HOST:PORT [--sni NAME]\n"
      << "  PROFILE is chrome115 or chrome146\n";
  return kExitUsage;
}

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::string ParamValue(const quic::TransportParam& p) {
  if (p.id == quic::kVersionInformation || p.id == quic::kVersionInformationDraft) {
    if (auto v = quic::ParseVersionInfo(p.value)) {
      std::vector<std::string> available;
      for (uint32_t a : v->available) {
        available.push_back(fmt::format("{:08x}{}", a, quic::IsReservedVersion(a) ? " (reserved)" : ""));
      }
      return fmt::format("chosen {:08x}, available {}", v->chosen, fmt::join(available, ", "));
    }
  }
  quic::TransportParams one;
  one.entries.push_back(p);
  if (auto v = one.Integer(p.id); v && p.id != quic::tp::kGoogleQuicVersion &&
                                  !quic::IsGreaseParam(p.id)) {
    return std::to_string(*v);
  }
  return p.value.empty() ? "empty" : Hex(p.value);
}

// "CRYPTO 0+120, PADDING 40, PING, ...": each frame in the order sent.
std::string FrameLayout(const std::vector<quic::InitialFrame>& frames) {
  std::vector<std::string> parts;
  for (const quic::InitialFrame& f : frames) {
    switch (f.kind) {
      case quic::InitialFrame::Kind::kCrypto:
        parts.push_back(fmt::format("CRYPTO {}+{}", f.offset, f.length));
        break;
      case quic::InitialFrame::Kind::kPing:
        parts.push_back("PING");
        break;
      case quic::InitialFrame::Kind::kPadding:
        parts.push_back(fmt::format("PADDING {}", f.length));
        break;
    }
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

std::string FormatFirstFlight(const quic::FirstFlight& f) {
  std::string s;
  auto line = [&s](std::string text) { s += text + "\n"; };
  std::vector<std::string> sizes;
  for (std::size_t n : f.datagram_sizes) sizes.push_back(std::to_string(n));
  line(fmt::format("datagrams: {} ({} bytes)", f.datagram_sizes.size(), fmt::join(sizes, ", ")));
  line(fmt::format("version: {:08x}", f.version));
  line(fmt::format("destination connection id: {} bytes ({})", f.dcid.size(), Hex(f.dcid)));
  line(fmt::format("source connection id: {} bytes", f.scid.size()));
  line(fmt::format("token: {} bytes", f.token.size()));
  for (const quic::InitialPacketInfo& p : f.packets) {
    line(fmt::format("  Initial packet {} in datagram {}: {} bytes, {} CRYPTO frames ({} bytes), "
                     "{} PING, {} bytes of PADDING in {} runs",
                     p.packet_number, p.datagram + 1, p.size, p.crypto_frames, p.crypto_bytes,
                     p.ping_frames, p.padding_bytes, p.padding_runs));
    line("    frames: " + FrameLayout(p.frames));
  }
  auto hello = net::ParseClientHello(f.client_hello);
  if (!hello) {
    line("client hello does not parse: " + hello.error().text());
    return s;
  }
  s += FormatHello(*hello, net::HelloTransport::kQuic);
  if (const net::HelloExtension* tp = hello->Find(0x39)) {
    auto params = quic::ParseTransportParams(tp->body);
    if (!params) {
      line("transport parameters do not parse: " + params.error().text());
      return s;
    }
    line(fmt::format("transport parameters ({}), in the order sent:", params->entries.size()));
    for (const quic::TransportParam& p : params->entries) {
      line(fmt::format("  {:#x} {}: {}", p.id, quic::TransportParamName(p.id), ParamValue(p)));
    }
  }
  return s;
}

int RunQuicFingerprint(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                       QuicFingerprintLimits limits) {
  if (args.size() != 2 && !(args.size() == 4 && args[2] == "--sni" && !args[3].empty())) {
    return Usage(err);
  }
  auto hp = net::SplitHostPort(args[1]);
  if (!hp || hp->host.empty()) return Usage(err);
  const std::string sni = args.size() == 4 ? args[3] : hp->host;
  auto ips = net::Resolve(hp->host, limits.resolve);
  if (!ips || ips->empty()) {
    err << "fingerprint: resolve " << hp->host << ": "
        << (ips ? std::string("no address") : ips.error().text()) << "\n";
    return kExitFailed;
  }
  auto server = net::SocketAddr::Parse(net::JoinHostPort(ips->front().ToString(), hp->port));
  if (!server) return Usage(err);
  const quic::IpFamily family = server->ip.Is4() ? quic::IpFamily::kV4 : quic::IpFamily::kV6;
  auto profile = quic::FindProfile(args[0], family);
  if (!profile) {
    err << "fingerprint: " << profile.error().text() << " (chrome115 or chrome146)\n";
    return kExitUsage;
  }

  auto relay = UdpRelay::Start(*server);
  if (!relay) {
    err << "fingerprint: " << relay.error().text() << "\n";
    return kExitFailed;
  }
  auto socket = net::UdpSocket::Open((*relay)->address().ip);
  if (!socket) {
    err << "fingerprint: " << socket.error().text() << "\n";
    return kExitFailed;
  }
  quic::QuicSettings settings;
  settings.profile = *profile;
  settings.server_name = sni;
  settings.certificates.insecure = true;
  auto conn = quic::QuicConnection::Dial(std::move(*socket), (*relay)->address(), settings,
                                         net::After(limits.dial));
  std::string handshake;
  if (conn) {
    const quic::HandshakeInfo info = (*conn)->info();
    handshake = fmt::format("handshake: {}, group {}{}, ALPN {}",
                            net::CipherSuiteName(info.cipher_suite), net::GroupName(info.group),
                            info.hello_retried ? " after a HelloRetryRequest" : "", info.alpn);
    (*conn)->CloseWithError(0, "");
    conn->reset();
  } else {
    // The dial went to the relay; its address in the error would only confuse.
    std::string_view why = conn.error().text();
    if (const std::size_t at = why.find(": ", 11); why.starts_with("quic: dial ") && at != why.npos) {
      why.remove_prefix(at + 2);
    }
    handshake = fmt::format("handshake: failed: {}", why);
  }
  (*relay)->Stop();
  const std::vector<Bytes> sent = (*relay)->Sent();
  auto flight = quic::DecodeFirstFlight(sent);
  if (!flight) {
    err << "fingerprint: no first flight to show: " << flight.error().text() << "\n";
    return kExitFailed;
  }
  out << fmt::format("sent to {} as {} {}, server name {}\n", server->ToString(), (*profile)->client,
                     (*profile)->version, sni)
      << FormatFirstFlight(*flight)
      << FormatVerdict(fmt::format("{} {}", (*profile)->client, (*profile)->version),
                       quic::FirstFlightMismatches(*flight, **profile, sni, settings.alpn))
      << handshake << "\n";
  return kExitOk;
}

}  // namespace hushway::app
