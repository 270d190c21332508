// Who owns what a crashed run left behind (a kill-switch table, a replaced resolv.conf): the
// leftover names its process id, and it is stale once that id no longer runs this program.
#pragma once

namespace hushway::platform {

// True when `pid` is not this process and does not run this process's executable (it ended,
// or its id now belongs to another program).
bool OwnerGone(int pid);

}  // namespace hushway::platform
