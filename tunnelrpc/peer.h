// Who is at the other end of a control connection, as the service's system tells it (the
// peer's uid on Linux, the client's user SID on Windows), and what the control server answers
// someone who tries to change or end a session that is not theirs.
#pragma once

#include <string>
#include <string_view>

namespace hushway::tunnelrpc {

struct Peer {
  std::string user;    // the same for every connection of one user: "uid 1000", "S-1-5-21-…"
  bool admin = false;  // root or an administrator: may end, switch or renew anyone's session
  bool operator==(const Peer&) const = default;
};

// The refusal of a request that would change or end another user's session, as the page and
// the command line show it.
inline constexpr std::string_view kInUseByAnotherUser =
    "the VPN is in use by another user of this computer";
// The snapshot's Reason while another user's session is up or coming up.
inline constexpr std::string_view kOtherUserReason = "other_user";

}  // namespace hushway::tunnelrpc
