// How the application and the command line reach the tunnel service on Windows: its pipe,
// accepted only when LocalSystem owns it (any process can make a pipe of that name when the
// service is not running) and its server is the service itself (CheckPipeServer). Windows only
// (service_link_win.cc).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "engine/net/conn.h"

namespace hushway::platform::windows {

inline constexpr core::Duration kServiceDialTimeout = std::chrono::seconds(2);

// dialService: opens the pipe `name` (waiting kServiceDialTimeout for it and a free instance)
// and keeps it only when its owner is LocalSystem and its server passes CheckPipeServer.
core::Result<std::unique_ptr<net::Conn>> DialServicePipe(const std::string& name);

// Fails, naming the pipe, unless the pipe `pipe` (a HANDLE) is owned by LocalSystem.
core::Status CheckPipeOwnerIsSystem(void* pipe, std::string_view name);

}  // namespace hushway::platform::windows
