#include "app/gateway_path.h"

#include "engine/net/http_response.h"
#include "engine/net/tcp_conn.h"
#include "engine/net/tls_conn.h"

namespace hushway::app {

engine::clientID probeClientID() {
  const engine::StrapKeyPair keys = engine::STRAPKeys();
  return {std::string(engine::kUserAgent), keys.pubkey, keys.dhPubkey};
}

core::Status requestLoginForm(net::Conn& conn, net::BufferedReader& reader,
                              const engine::clientID& id, std::string_view name,
                              net::Deadline deadline) {
  if (auto ok = engine::checkHeaderValues(id, name); !ok) return ok;
  conn.SetWriteDeadline(deadline);
  conn.SetReadDeadline(deadline);
  const std::string request = engine::authRequest(id, name, "/", engine::initDocument(name));
  if (auto sent = net::WriteString(conn, request); !sent) return sent;
  auto answer = net::ReadHttpResponse(reader);
  if (!answer) return std::unexpected(answer.error());
  if (answer->statusCode != 200 || !engine::isAuthDocument(answer->body)) {
    return core::Fail(engine::GatewayKeyMismatchError());
  }
  return {};
}

core::Status ProveGatewayPath(const std::string& address, const std::string& name,
                              core::Duration limit, net::AttemptStop& stop) {
  const net::Deadline deadline = net::After(limit);
  auto tcp = net::DialTCP(address, limit);
  if (!tcp) return std::unexpected(tcp.error());
  auto tls = net::TlsClient(std::move(*tcp), {.server_name = name, .verify = true, .stop = &stop},
                            deadline);
  if (!tls) return std::unexpected(tls.error());
  net::TlsConn& conn = **tls;
  // Goes before the stream does.
  net::AttemptStop::Hook interrupt(stop, [&conn] { conn.Close(); });
  net::BufferedReader reader(conn);
  auto answered = requestLoginForm(conn, reader, probeClientID(), name, deadline);
  conn.Close();
  return answered;
}

}  // namespace hushway::app
