// Bringing a session up at the gateway: dial, log in (or resume a token) and open the tunnel.
// Slow network work, run on a task of its own; it changes nothing of the engine.
#pragma once

#include <string>

#include "core/error.h"
#include "engine/conn_creds.h"
#include "engine/dialer.h"
#include "engine/interfaces.h"
#include "engine/negotiate.h"

namespace hushway::engine {

// What a session that the gateway accepted brings: the tunnel stream with the reader that read
// its answers (it may already hold the first frames), the token and the pushed settings.
struct Established {
  GatewayStream stream;
  std::string token;
  Profile profile;
  TunnelConfig config;
};

// Dials, resumes `token` when there is one or logs in with `creds`, and opens the tunnel. A
// failed dial reads "can't reach the server" whatever the system said; a refused login keeps
// its LoginRejectedError.
core::Result<Established> establishSession(Dialer* dialer, const std::string& token,
                                           const connCreds& creds);
// Opens the tunnel with an existing token, without logging in.
core::Result<Established> resumeSession(Dialer* dialer, const std::string& token,
                                        const connCreds& creds);

}  // namespace hushway::engine
