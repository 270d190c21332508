// The catalogue's probes as a program of their own, for namespace tests that need names to
// resolve as the lab says: started with `ip netns exec`, it reads the lab's hosts file as
// /etc/hosts. It knocks with the build's gateway key, as the program does. Prints one JSON
// line:
//
//   hushway-catalogue-probe probe HOSTS   {"gw.test":251}      (ProbeServers)
//   hushway-catalogue-probe pick HOSTS    {"ms":253,"pick":"gw.test"}   (PickBest)
#include <chrono>
#include <iostream>
#include <string>

#include "app/catalogue.h"
#include "core/json.h"
#include "engine/auth.h"
#include "engine/net/trust_store.h"
#include "hushway/build_settings.h"

int main(int argc, char** argv) {
  using namespace hushway;
  if (argc != 3) {
    std::cerr << "usage: hushway-catalogue-probe probe|pick HOSTS\n";
    return 2;
  }
  net::InitOpenSSL();
  engine::SetGatewayKey(std::string(build::kGatewayKey));
  const std::string command = argv[1];
  const std::string hosts = argv[2];
  core::json::Json out = core::json::Json::object();
  if (command == "probe") {
    for (const auto& [host, ms] : app::ProbeServers(hosts)) out[host] = ms;
  } else if (command == "pick") {
    const auto start = std::chrono::steady_clock::now();
    out["pick"] = app::PickBest(hosts);
    out["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  } else {
    std::cerr << "hushway-catalogue-probe: unknown command " << command << "\n";
    return 2;
  }
  std::cout << core::json::Dump(out) << "\n";
  return 0;
}
