#include "engine/quic/flight_capture.h"

#include <fmt/format.h>

#include "engine/net/udp_socket.h"
#include "engine/quic/first_flight.h"
#include "engine/quic/quic_connection.h"

namespace hushway::quic {

core::Result<std::vector<std::vector<uint8_t>>> CaptureFirstFlight(const Profile& profile,
                                                                   const std::string& server_name,
                                                                   core::Duration limit) {
  const bool v4 = profile.family == IpFamily::kV4;
  const core::IPAddr loopback = *core::IPAddr::Parse(v4 ? "127.0.0.1" : "::1");
  auto sink = net::UdpSocket::Open(loopback);
  if (!sink) return core::Fail(sink.error());
  auto socket = net::UdpSocket::Open(loopback);
  if (!socket) return core::Fail(socket.error());
  QuicSettings settings;
  settings.profile = &profile;
  settings.server_name = server_name;
  const net::SocketAddr to{loopback, (*sink)->LocalAddr().port};
  // The first flight is written as the dial starts; a dial that gives up at once still lets
  // it out before the connection goes, and sends nothing after it.
  (void)QuicConnection::Dial(std::move(*socket), to, settings, net::After(core::Duration::zero()));

  const net::Deadline deadline = net::After(limit);
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<uint8_t> buf(65536);
  while (true) {
    net::SocketAddr from;
    auto n = (*sink)->RecvFrom(buf, from, deadline);
    if (!n) {
      return core::Fail(
          fmt::format("quic: capture of the {} {} first flight: {} after {} datagrams",
                      profile.client, profile.version, n.error().text(), datagrams.size()));
    }
    datagrams.emplace_back(buf.begin(), buf.begin() + static_cast<long>(*n));
    if (DecodeFirstFlight(datagrams)) return datagrams;
  }
}

}  // namespace hushway::quic
