// What a session needs to be brought up again without the caller: the reconnect loop and the
// server switch work from a copy of it.
#pragma once

#include <string>

namespace hushway::engine {

struct connCreds {
  std::string server;    // the text given to Connect
  std::string user;
  std::string pass;      // secret: never logged
  std::string tier;
  std::string proto;     // the transport choice: "tcp", "udp" or e.g. "auto"
  std::string host;      // "name:port" (port 443 added when the server text had none)
  std::string sni;       // host name without port: TLS name, request Host, login group
  std::string dialAddr;  // "ip:port" the first connection reached; empty until then

  // Reconnects dial the address that answered first instead of resolving the name again.
  const std::string& dialTarget() const { return dialAddr.empty() ? host : dialAddr; }
};

}  // namespace hushway::engine
