#include "engine/establish.h"

#include "core/log.h"
#include "engine/auth.h"

namespace hushway::engine {
namespace {

clientID SessionClientID() {
  const StrapKeyPair keys = STRAPKeys();
  return clientID{std::string(kUserAgent), keys.pubkey, keys.dhPubkey};
}

}  // namespace

core::Result<Established> establishSession(Dialer* dialer, const std::string& token,
                                           const connCreds& creds) {
  if (!token.empty()) {
    auto resumed = resumeSession(dialer, token, creds);
    if (resumed) return resumed;
    core::dbgf("session: resumption refused ({}), logging in", resumed.error().text());
  }
  if (!dialer) return core::Fail("can't reach the server");
  auto conn = dialer->Dial(creds.dialTarget(), creds.sni);
  if (!conn) {
    core::logf("session: dial {}: {}", creds.dialTarget(), conn.error().text());
    return core::Fail("can't reach the server");
  }
  GatewayStream stream = GatewayStream::Wrap(std::move(*conn));
  const clientID id = SessionClientID();
  auto newToken = cstpAuth(*stream.conn, *stream.reader, id, creds.sni, creds.user, creds.pass);
  if (!newToken) {
    (void)stream.conn->Close();
    return std::unexpected(newToken.error());
  }
  auto negotiated =
      negotiateTunnel(stream, *dialer, creds.dialTarget(), creds.sni, id, *newToken);
  if (!negotiated) {
    (void)stream.conn->Close();
    return std::unexpected(negotiated.error());
  }
  return Established{std::move(stream), *newToken, std::move(negotiated->profile),
                     std::move(negotiated->config)};
}

core::Result<Established> resumeSession(Dialer* dialer, const std::string& token,
                                        const connCreds& creds) {
  if (!dialer) return core::Fail("can't reach the server");
  auto conn = dialer->Dial(creds.dialTarget(), creds.sni);
  if (!conn) return std::unexpected(conn.error());
  GatewayStream stream = GatewayStream::Wrap(std::move(*conn));
  auto negotiated = negotiateTunnel(stream, *dialer, creds.dialTarget(), creds.sni,
                                    SessionClientID(), token);
  if (!negotiated) {
    (void)stream.conn->Close();
    return std::unexpected(negotiated.error());
  }
  return Established{std::move(stream), token, std::move(negotiated->profile),
                     std::move(negotiated->config)};
}

}  // namespace hushway::engine
