// The socket protection step: a process-wide callable that sees every gateway socket (TCP and
// the QUIC UDP socket) before it connects or binds. A platform registers one to mark those
// sockets, for example so that the kill switch lets them through; with none it does nothing.
#pragma once

#include <functional>

#include "core/error.h"
#include "engine/net/socket.h"

namespace hushway::net {

using SocketProtector = std::function<core::Status(sys::Handle)>;

// Registers (or, with an empty callable, removes) the process-wide protector.
void SetSocketProtect(SocketProtector protect);

// Runs the registered protector on `h`; its error fails the dial or bind.
core::Status protectControl(sys::Handle h);

// True while a protector is registered.
bool SocketProtectInstalled();

}  // namespace hushway::net
