// The kill switch on Linux: one nftables table of our own ("inet hushway") with an output and
// an input chain that drop everything outside the tunnel except a few listed exceptions. The
// rule text is a pure function of the policy; the table is installed and removed as a whole in
// one transaction each. Unlike a dynamic filter session, a table outlives the process, so it
// names its owner's pid and a later start removes a table whose owner is gone.
//
// The engine's own gateway sockets (TCP and the QUIC UDP socket) pass because the socket
// protection step marks them with kGatewayMark; the output chain accepts that mark and copies
// it to the connection, and the input chain accepts replies by the connection's mark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ip.h"
#include "platform/linux/nftables.h"

namespace hushway::platform {

// Firewall mark of gateway sockets ("HW" and 1).
inline constexpr std::uint32_t kGatewayMark = 0x48570001;
inline constexpr std::string_view kKillSwitchTable = "inet hushway";

struct KillSwitchPolicy {
  std::string tunnelName;  // the TUN interface; traffic through it passes, DNS included
  bool allowLAN = false;
  int ownerPid = 0;  // named in the table's comment
  // A local stub resolver (systemd-resolved's) that forwards only to the resolvers set on the
  // tunnel link: DNS to it over loopback passes.
  std::vector<core::IPAddr> localStubs;
};

// The table definition, in the precedence of the filter set: gateway sockets, tunnel, DNS to
// the local stubs over loopback, other DNS dropped (so DNS leaves only through the tunnel),
// loopback, local networks (when allowed), DHCPv4, DHCPv6, neighbour discovery, then the
// chains' drop policy.
std::string KillSwitchRuleset(const KillSwitchPolicy& policy);

// The owner pid named in a listing of the table, if any.
std::optional<int> KillSwitchOwner(std::string_view listing);

// The table is process-wide; `owner` names the router that put it in place. Both run on the
// owner's `nft` session, which needs no new descriptor (nftables.h). Enable puts the table of
// `policy` in force in one transaction, replacing any table in force (the owner's own, for a
// rebuild, or another owner's, when a newer session takes over), so the machine is never
// without one; a failed Enable leaves what was there. Disable removes the table only for its
// owner, so a session that ends late never lifts a newer session's kill switch.
core::Status EnableKillSwitch(const KillSwitchPolicy& policy, const void* owner, NftSession& nft);
void DisableKillSwitch(const void* owner, NftSession& nft);
bool KillSwitchEnabled();

// Removes a table left by a process that has ended (or whose pid now belongs to another
// program). The pid its table named (0 when it named none) when one was removed. Called by
// RecoverAfterCrash.
core::Result<std::optional<int>> RemoveStaleKillSwitch();

// Registers the socket protector that puts kGatewayMark on every gateway socket. Without the
// right to set marks (no CAP_NET_ADMIN) sockets stay unmarked; no kill switch can be in force
// then either.
void MarkGatewaySockets();

}  // namespace hushway::platform
