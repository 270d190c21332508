// Who may use the tunnel service on Linux. The service learns who is at the other end of each
// control connection from the kernel (the peer's credentials, taken when it connected) and
// admits:
//
// - root, who may also end anyone's session;
// - an ordinary account (a uid between UID_MIN and UID_MAX of /etc/login.defs) that is a
//   member of the group "hushway" or has the active session of a local seat (the person at
//   the computer, as logind tells it).
//
// System accounts (nobody, daemons) are refused whatever their groups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/error.h"
#include "tunnelrpc/peer.h"

namespace hushway::platform {

inline constexpr const char* kTunnelGroup = "hushway";

// The peer of a connected Unix socket, as it was when it connected.
struct PeerCredentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int32_t pid = 0;
  std::vector<std::uint32_t> groups;  // supplementary
};

core::Result<PeerCredentials> ReadPeerCredentials(int fd);

struct AdmissionRule {
  std::uint32_t firstOrdinaryUid = 1000;
  std::uint32_t lastOrdinaryUid = 60000;
  std::optional<std::uint32_t> tunnelGroup;  // the group's id, when the group exists
  // Whether the uid has the active session of a local seat.
  std::function<bool(std::uint32_t uid)> activeLocal;
};

// The rule of this system: /etc/login.defs (`loginDefs`), the group database and logind.
AdmissionRule SystemAdmissionRule(const std::filesystem::path& loginDefs = "/etc/login.defs");

// The peer as the control server knows it ("uid 1000"), or why it may not use the tunnel.
core::Result<tunnelrpc::Peer> AdmitTunnelUser(const PeerCredentials& peer,
                                              const AdmissionRule& rule);

}  // namespace hushway::platform
