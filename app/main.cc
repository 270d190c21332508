// The hushway program: takes this system's parts (app/this_system.h) and runs what the command
// line selects: a service role, the desktop application (no arguments, or "--tray") or a
// command.
#include <iostream>
#include <string>
#include <vector>

#include "app/buildinfo.h"
#include "app/commands.h"
#include "app/connect.h"
#include "app/program_text.h"
#include "app/service.h"
#include "app/this_system.h"
#include "engine/net/trust_store.h"

int main(int argc, char** argv) {
  // Before anything else touches OpenSSL: no configuration file is ever read.
  hushway::net::InitOpenSSL();
  const std::vector<std::string> args = hushway::app::ProgramArguments(argc, argv);
  if (auto done = hushway::app::RunSystemRole(args)) return *done;
  hushway::app::ThisSystem system = hushway::app::ComposeThisSystem(args);
  hushway::app::SetSessionPlatform(system.platform);
  int exitCode = 0;
  if (hushway::app::handleServiceCommand(args, *system.services, system.platform,
                                         hushway::app::buildinfo::EmbeddedVersion(), std::cerr,
                                         exitCode)) {
    return exitCode;
  }
  if (hushway::app::IsDesktopLaunch(args)) return system.runDesktop(args);
  return hushway::app::RunCommand(args, std::cout, std::cerr);
}
