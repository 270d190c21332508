// What this operating system gives the program: the parts of a session (adapter, router,
// watcher, service link), its service manager, and the desktop application's window. One
// implementation per system in the platform layer (platform/linux/this_system.cc,
// platform/windows/this_system_win.cc); the program's main routine only picks the role.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connect.h"
#include "app/service.h"

namespace hushway::app {

struct ThisSystem {
  SessionPlatform platform;
  std::unique_ptr<ServiceSystem> services;
  // Runs the desktop application in this system's window; its exit code.
  std::function<int(const std::vector<std::string>& args)> runDesktop;
};

// The system's parts for a process started with `args`. A role that only this system knows and
// that ends at once (Linux's clean-up after the service) runs here instead and gives its exit
// code.
std::optional<int> RunSystemRole(const std::vector<std::string>& args);
ThisSystem ComposeThisSystem(const std::vector<std::string>& args);

// No argument, or only "--tray": the desktop application.
bool IsDesktopLaunch(const std::vector<std::string>& args);

}  // namespace hushway::app
