// After login: the transport profile request and the tunnel request, which turns the gateway
// stream into the CSTP tunnel, and the parsing of their answers into Profile and TunnelConfig.
//
// Both requests normally share the login's stream and buffered reader. A gateway that closes
// the stream after the profile answer (a plain web server's 404, say) cannot take the tunnel
// request on it, so negotiateTunnel then sends the tunnel request on a fresh stream to the
// same address with the same token.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "engine/auth.h"
#include "engine/interfaces.h"
#include "engine/net/buffered_reader.h"
#include "engine/net/conn.h"
#include "engine/tunnel_config.h"

namespace hushway::engine {

inline constexpr core::Duration kProfileReadTimeout = std::chrono::seconds(15);
inline constexpr core::Duration kConnectReadTimeout = std::chrono::seconds(30);

// "Cookie: webvpn=<token>" with the knock cookie when there is one, ended by CR LF.
std::string sessionCookieLine(std::string_view token);

// Decodes a profile document. Keys match in any case; unknown keys are ignored; a value of the
// wrong type anywhere fails the whole decode.
core::Result<Profile> decodeProfile(std::string_view json);

struct ProfileAnswer {
  Profile profile;                   // empty unless it arrived and decoded
  std::optional<core::Error> error;  // why it is empty; callers go on regardless
  bool answered = false;             // an HTTP answer came back
  bool streamEnds = false;           // ... and the gateway sends nothing more on this stream
};

// Asks for the profile; the answer's body is consumed whatever it holds, so the reader then
// stands at the start of the next answer.
ProfileAnswer fetchProfile(net::Conn& conn, net::BufferedReader& reader, const clientID& id,
                           std::string_view host, std::string_view token);

// Sends the tunnel request and reads the answer's head. On success the stream carries CSTP
// frames from here on; bytes of the first frames may already wait in `reader`.
core::Result<TunnelConfig> cstpConnect(net::Conn& conn, net::BufferedReader& reader,
                                       const clientID& id, std::string_view host,
                                       std::string_view token);

// The answer half of cstpConnect: status line and header lines, no deadlines.
core::Result<TunnelConfig> readConnectAnswer(net::BufferedReader& reader);
// Applies one header line of the tunnel answer; malformed values are ignored.
void applyConnectHeader(TunnelConfig& config, std::string_view line);
// One split-include value in prefix notation: "10.0.0.0/255.0.0.0" -> "10.0.0.0/8".
std::string splitToCIDR(std::string_view value);

// A gateway stream with the buffered reader that has read its answers so far. The reader
// refers to `conn` and is declared after it, so it goes first.
struct GatewayStream {
  std::unique_ptr<net::Conn> conn;
  std::unique_ptr<net::BufferedReader> reader;

  static GatewayStream Wrap(std::unique_ptr<net::Conn> conn);
  // Closes the current stream and takes `fresh` in its place, with a new reader.
  void Replace(std::unique_ptr<net::Conn> fresh);
};

struct Negotiated {
  Profile profile;
  TunnelConfig config;
  bool redialled = false;  // the tunnel runs on a stream other than the login's
};

// Fetches the profile and opens the tunnel on `stream`. When the profile answer ends the
// stream, or the stream ends before the tunnel answer, dials `dialAddr` (server name `sni`)
// once more and sends the tunnel request there; `stream` then holds the new stream.
core::Result<Negotiated> negotiateTunnel(GatewayStream& stream, Dialer& dialer,
                                         const std::string& dialAddr, const std::string& sni,
                                         const clientID& id, const std::string& token);

}  // namespace hushway::engine
