// `hushway fingerprint` alone: the hellos this machine's client sends, on both paths, each to
// a listener of this process that never answers (so no server and no network is needed), as
// they went out, and whether each is the one its profile describes: the gateway hello on TCP,
// and the first flight of every QUIC browser profile over IPv4 and IPv6. A user or a support
// engineer runs it to see whether the client looks as it should on this machine.
#pragma once

#include <ostream>

namespace hushway::app {

// Returns kExitOk when every hello matches its profile, kExitFailed otherwise.
int RunLocalFingerprint(std::ostream& out);

}  // namespace hushway::app
