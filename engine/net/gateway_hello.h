// What the gateway hello must be on the wire, for checking one that was really sent (the
// fingerprint command, which tells a user or a support engineer whether this machine's client
// looks as it should): the 22 suites and 11 extensions in their order, each extension's
// contents, one fresh x25519 share, the padding sized by its rule and no server name.
#pragma once

#include <string>
#include <vector>

#include "engine/net/client_hello.h"

namespace hushway::net {

// Every way `hello` differs from the gateway hello, one sentence each; none when it is the
// gateway hello (its random values aside).
std::vector<std::string> GatewayHelloMismatches(const ClientHello& hello);

}  // namespace hushway::net
