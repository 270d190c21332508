#include "engine/negotiate.h"

#include <cctype>
#include <charconv>
#include <functional>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "engine/net/http_response.h"

namespace hushway::engine {
namespace {

namespace json = core::json;

// A split tunnel pushes one header line per network, so the answer may be far longer than an
// ordinary HTTP head; the cap only stops a gateway that never ends it.
constexpr std::size_t kMaxConnectHeaderLines = 8192;

// A decimal integer with an optional sign, nothing else.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  // std::from_chars accepts a leading minus but no plus, so one plus is removed first: "+1350"
  // gives 1350.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so "1.5" would pass as 1 without the
  // check on `end`. A number too large for 64 bits sets `ec`.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Runs `read` on the object under `key` when there is one; another type fails.
core::Status ReadObject(const json::Json& parent, std::string_view key,
                        const std::function<core::Status(const json::Json&)>& read) {
  const json::Json* v = json::Find(parent, key);
  // A missing or null object counts as success and leaves the target fields at their defaults.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) {
    return core::Fail(fmt::format("json: value of \"{}\" is {}, want object", key, v->type_name()));
  }
  return read(*v);
}

// Stops at the first failed read.
template <typename... Reads>
core::Status All(Reads&&... reads) {
  // The comma fold runs the reads from left to right. Once `result` holds a failure the remaining
  // callables are skipped, but fields written by earlier reads keep their new values.
  core::Status result;
  ((result ? (result = reads(), 0) : 0), ...);
  return result;
}

core::Status DecodeInto(const json::Json& doc, Profile& p) {
  // Each read sits in a lambda so that nothing runs until All reaches it. After a failure `p` may
  // be half filled, so the caller has to discard it.
  return All(
      [&] { return json::Read(doc, "fingerprint", p.Fingerprint); },
      [&] {
        return ReadObject(doc, "udp", [&](const json::Json& o) {
          return All([&] { return json::Read(o, "enabled", p.UDP.Enabled); },
                     [&] { return json::Read(o, "alpn", p.UDP.ALPN); },
                     [&] { return json::Read(o, "inner_mtu", p.UDP.InnerMTU); },
                     [&] { return json::Read(o, "idle_sec", p.UDP.IdleSec); },
                     [&] { return json::Read(o, "keepalive_sec", p.UDP.KeepaliveSec); });
        });
      },
      [&] {
        return ReadObject(doc, "cstp", [&](const json::Json& o) {
          return All([&] { return json::Read(o, "dpd_sec", p.CSTP.DPDSec); },
                     [&] { return json::Read(o, "keepalive_sec", p.CSTP.KeepaliveSec); },
                     [&] { return json::Read(o, "rekey_sec", p.CSTP.RekeySec); },
                     [&] { return json::Read(o, "mtu", p.CSTP.MTU); });
        });
      },
      [&] {
        return ReadObject(doc, "chaff", [&](const json::Json& o) {
          return All([&] { return json::Read(o, "enabled", p.Chaff.Enabled); },
                     [&] { return json::Read(o, "cold_start_ms", p.Chaff.ColdStartMs); },
                     [&] { return json::Read(o, "post_wake_ms", p.Chaff.PostWakeMs); },
                     [&] { return json::Read(o, "max_pad_bytes", p.Chaff.MaxPadBytes); },
                     [&] { return json::Read(o, "jitter_ms", p.Chaff.JitterMs); });
        });
      },
      [&] {
        return ReadObject(doc, "dns", [&](const json::Json& o) {
          return json::Read(o, "filtered", p.DNS.Filtered);
        });
      },
      [&] { return json::Read(doc, "quic_fingerprints", p.QUICFingerprints); });
}

std::string ProfileRequest(const clientID& id, std::string_view host, std::string_view token) {
  std::string req = "GET /profile HTTP/1.1\r\n";
  req += fmt::format("Host: {}\r\n", host);
  id.writeIdentity(req);
  req += sessionCookieLine(token);
  // The second CR LF is the empty line that ends the head, so further headers must go in before
  // this one. Keep-alive asks the gateway to leave the stream open for the tunnel request.
  req += "Connection: keep-alive\r\n\r\n";
  return req;
}

std::string ConnectRequest(const clientID& id, std::string_view host, std::string_view token) {
  std::string req = "CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\n";
  req += fmt::format("Host: {}\r\n", host);
  id.writeIdentity(req);
  req += sessionCookieLine(token);
  req += "X-CSTP-Version: 1\r\n";
  req += "X-CSTP-Hostname: hushway\r\n";
  req += "X-CSTP-Base-MTU: 1406\r\n";
  // This is only an offer: the MTU in TunnelConfig comes from the gateway's answer, or stays at
  // its default when the answer names none.
  req += "X-CSTP-MTU: 1400\r\n";
  req += "X-CSTP-Address-Type: IPv4\r\n\r\n";
  return req;
}

// The flag lets negotiateTunnel tell a dead stream from a refusal; cstpConnect and
// readConnectAnswer pass on the config alone.
struct ConnectAttempt {
  core::Result<TunnelConfig> config;
  // The stream failed before any of the answer arrived, other than by a deadline: the
  // gateway had closed it.
  bool streamGone = false;
};

// The answer to the tunnel request: status line, then header lines up to the empty line.
ConnectAttempt ReadAnswer(net::BufferedReader& reader) {
  // Bytes already waiting mean that the gateway did send something, so the stream counts as gone
  // only if the buffer is empty both before and after the failed read. A timeout is excluded
  // because a slow gateway may still hold the stream open.
  const std::size_t before = reader.Buffered();
  auto status = reader.ReadLine();
  if (!status) {
    const bool gone = before == 0 && reader.Buffered() == 0 &&
                      !status.error().Is(core::ErrorKind::kTimeout);
    return {core::Fail(core::Error::Wrap("read connect status: ", status.error())), gone};
  }
  if (status->find("200") == std::string::npos) {
    // `streamGone` stays false here, so a refusal is reported to the caller and never leads to a
    // second dial.
    return {core::Fail(fmt::format("tunnel refused: {}", net::TrimSpace(*status)))};
  }
  TunnelConfig cfg;
  for (std::size_t count = 0;; ++count) {
    auto line = reader.ReadLine();
    if (!line) return {core::Fail(core::Error::Wrap("read connect headers: ", line.error()))};
    std::string_view text = *line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty()) break;
    if (count >= kMaxConnectHeaderLines) {
      return {core::Fail("read connect headers: too many header lines")};
    }
    applyConnectHeader(cfg, text);
  }
  cfg.DefaultRoute = cfg.SplitInclude.empty();
  return {std::move(cfg)};
}

ConnectAttempt TryConnect(net::Conn& conn, net::BufferedReader& reader, const clientID& id,
                          std::string_view host, std::string_view token) {
  if (auto ok = checkHeaderValues(id, host, token); !ok) return {std::unexpected(ok.error())};
  conn.SetWriteDeadline(net::After(kRequestWriteTimeout));
  if (auto ok = net::WriteString(conn, ConnectRequest(id, host, token)); !ok) {
    return {std::unexpected(ok.error()), !ok.error().Is(core::ErrorKind::kTimeout)};
  }
  conn.SetReadDeadline(net::After(kConnectReadTimeout));
  ConnectAttempt attempt = ReadAnswer(reader);
  if (attempt.config) conn.SetReadDeadline(net::kNoDeadline);
  return attempt;
}

}  // namespace

std::string sessionCookieLine(std::string_view token) {
  const std::string knock = knockCookie();
  if (knock.empty()) return fmt::format("Cookie: webvpn={}\r\n", token);
  return fmt::format("Cookie: webvpn={}; {}\r\n", token, knock);
}

core::Result<Profile> decodeProfile(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  Profile p;
  // A literal null decodes like an empty object, to a profile of defaults.
  if (doc->is_null()) return p;
  if (!doc->is_object()) {
    return core::Fail(fmt::format("json: profile is {}, want object", doc->type_name()));
  }
  // Returning the error drops the half-filled `p`, so callers get a complete profile or none.
  if (auto ok = DecodeInto(*doc, p); !ok) return std::unexpected(ok.error());
  return p;
}

ProfileAnswer fetchProfile(net::Conn& conn, net::BufferedReader& reader, const clientID& id,
                           std::string_view host, std::string_view token) {
  ProfileAnswer out;
  if (auto ok = checkHeaderValues(id, host, token); !ok) {
    out.error = ok.error();
    return out;
  }
  conn.SetWriteDeadline(net::After(kRequestWriteTimeout));
  if (auto ok = net::WriteString(conn, ProfileRequest(id, host, token)); !ok) {
    out.error = ok.error();
    return out;
  }
  // The body is read under the same limit as the head, so a stalled body cannot hold the
  // session up; reading it whole leaves the stream at the next answer.
  conn.SetReadDeadline(net::After(kProfileReadTimeout));
  auto resp = net::ReadHttpResponse(reader);
  if (!resp) {
    out.error = resp.error();
    return out;
  }
  conn.SetReadDeadline(net::kNoDeadline);
  out.answered = true;
  out.streamEnds = resp->streamEnds;
  if (net::AsciiLower(resp->Header("Content-Type")).find("json") == std::string::npos) {
    out.error = core::Error("no profile endpoint");
    return out;
  }
  auto profile = decodeProfile(resp->body);
  if (!profile) {
    out.error = profile.error();
    return out;
  }
  out.profile = std::move(*profile);
  return out;
}

core::Result<TunnelConfig> cstpConnect(net::Conn& conn, net::BufferedReader& reader,
                                       const clientID& id, std::string_view host,
                                       std::string_view token) {
  return TryConnect(conn, reader, id, host, token).config;
}

core::Result<TunnelConfig> readConnectAnswer(net::BufferedReader& reader) {
  return ReadAnswer(reader).config;
}

void applyConnectHeader(TunnelConfig& cfg, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string name = net::AsciiLower(net::TrimSpace(line.substr(0, colon)));
  const std::string_view value = net::TrimSpace(line.substr(colon + 1));

  if (name == "x-cstp-address") {
    cfg.Address = core::IPAddr::Parse(value);
  } else if (name == "x-cstp-netmask") {
    if (auto mask = core::IPAddr::Parse(value); mask && mask->Is4()) {
      cfg.Netmask = mask->V4Bytes();
    } else if (mask) {
      if (const int prefix = core::PrefixLength(mask->Bytes16()); prefix > 0) cfg.Prefix6 = prefix;
    }
  } else if (name == "x-cstp-dns") {
    if (auto ip = core::IPAddr::Parse(value)) cfg.DNS.push_back(*ip);
  } else if (name == "x-cstp-mtu") {
    if (auto v = ParseInt(value)) cfg.MTU = *v;
  } else if (name == "x-cstp-split-include") {
    if (auto net = core::IPNet::Parse(splitToCIDR(value))) cfg.SplitInclude.push_back(*net);
  } else if (name == "x-cstp-session-timeout") {
    if (net::EqualFold(value, "none")) {
      cfg.SessionTimeout = -1;
    } else if (auto v = ParseInt(value)) {
      cfg.SessionTimeout = *v;
    }
  } else if (name == "x-hushway-tier") {
    cfg.Tier = std::string(value);
  } else if (name == "x-hushway-rate-down") {
    if (auto v = ParseInt(value)) cfg.RateDownBps = *v;
  } else if (name == "x-hushway-rate-up") {
    if (auto v = ParseInt(value)) cfg.RateUpBps = *v;
  } else if (name == "x-hushway-max-devices") {
    if (auto v = ParseInt(value)) cfg.MaxDevices = *v;
  }
}

std::string splitToCIDR(std::string_view value) {
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::string(value) + "/32";
  const std::string_view mask = value.substr(slash + 1);
  // A mask without a dot is already a prefix length, or an IPv6 one such as "2001:db8::/32", and
  // passes unchanged; IPNet::Parse judges it later.
  if (mask.find('.') == std::string_view::npos) return std::string(value);
  int prefix = 0;
  if (auto m = core::IPAddr::Parse(mask); m && m->Is4()) prefix = core::PrefixLength(m->V4Bytes());
  return fmt::format("{}/{}", value.substr(0, slash), prefix);
}

GatewayStream GatewayStream::Wrap(std::unique_ptr<net::Conn> conn) {
  GatewayStream s;
  s.conn = std::move(conn);
  // The reader refers to the heap object behind `conn`, so returning or moving the GatewayStream
  // does not invalidate it.
  s.reader = std::make_unique<net::BufferedReader>(*s.conn);
  return s;
}

void GatewayStream::Replace(std::unique_ptr<net::Conn> fresh) {
  // The reader goes before the connection it refers to, and takes any unread bytes of the old
  // stream with it. `fresh` must not be null, since the new reader dereferences it.
  reader.reset();
  if (conn) conn->Close();
  conn = std::move(fresh);
  reader = std::make_unique<net::BufferedReader>(*conn);
}

core::Result<Negotiated> negotiateTunnel(GatewayStream& stream, Dialer& dialer,
                                         const std::string& dialAddr, const std::string& sni,
                                         const clientID& id, const std::string& token) {
  Negotiated out;
  ProfileAnswer profile = fetchProfile(*stream.conn, *stream.reader, id, sni, token);
  if (profile.error) core::dbgf("profile: {}", profile.error->text());
  out.profile = std::move(profile.profile);

  // When the profile answer already announced the end of the stream, the tunnel request is not
  // tried on it at all.
  if (!profile.streamEnds) {
    ConnectAttempt first = TryConnect(*stream.conn, *stream.reader, id, sni, token);
    if (first.config) {
      out.config = std::move(*first.config);
      return out;
    }
    // Only a stream that answered the profile request and then ended is worth a new one.
    if (!profile.answered || !first.streamGone) return std::unexpected(first.config.error());
    core::dbgf("tunnel: stream ended after the profile answer ({}), dialling again",
               first.config.error().text());
  }

  auto fresh = dialer.Dial(dialAddr, sni);
  if (!fresh) {
    core::dbgf("tunnel: dial {}: {}", dialAddr, fresh.error().text());
    // The dial error goes to the debug log and the caller gets this fixed text. `stream` still
    // holds the old connection at this point.
    return core::Fail("can't reach the server");
  }
  stream.Replace(std::move(*fresh));
  out.redialled = true;
  // cstpConnect hides `streamGone`, so a second failure is final. The profile from the first
  // stream is kept.
  auto config = cstpConnect(*stream.conn, *stream.reader, id, sni, token);
  if (!config) return std::unexpected(config.error());
  out.config = std::move(*config);
  return out;
}

}  // namespace hushway::engine
