// hushway-service-files: the service's files as `hushway --install-service` writes them, for a
// package that ships them instead (scripts/package-linux.sh), so both install the same unit.
//
//   hushway-service-files unit PROGRAM   the systemd unit that runs PROGRAM as the service
//   hushway-service-files polkit-rule    the rule that lets the tunnel's users start it
#include <iostream>
#include <string_view>

#include "platform/linux/service_host.h"

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "unit" && argc == 3) {
    std::cout << hushway::platform::SystemdUnit(argv[2]);
    return 0;
  }
  if (what == "polkit-rule" && argc == 2) {
    std::cout << hushway::platform::PolkitRule();
    return 0;
  }
  std::cerr << "usage: hushway-service-files unit PROGRAM | polkit-rule\n";
  return 2;
}
