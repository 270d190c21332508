#include "tests/session/lab.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>

#include "engine/auth.h"
#include "engine/dialer.h"
#include "platform/linux/resolv_conf.h"
#include "platform/linux/router.h"
#include "platform/linux/tun_device.h"

namespace hushway::testing {
namespace {

namespace fs = std::filesystem;


}  // namespace

GatewayLab::GatewayLab() {
  std::random_device rd;
  dir_ = fs::temp_directory_path() / fmt::format("hushway-lab-{:08x}", rd());
  fs::create_directories(dir_);
  trust_ = std::make_unique<testsupport::ScopedTrust>(ca_);
  // The addresses gateways take in the namespace lab, on its gateway and outside hosts.
  const testsupport::Identity id =
      ca_.Issue({"gw.test", "localhost", "127.0.0.1", "192.168.77.1", "198.51.100.10"});
  std::ofstream(dir_ / "cert.pem") << id.CertPem();
  std::ofstream(dir_ / "key.pem") << id.KeyPem();
  options_.listen = "127.0.0.1:0";
  options_.certFile = (dir_ / "cert.pem").string();
  options_.keyFile = (dir_ / "key.pem").string();
  options_.users = *gateway::ParseUsers(kLabUsers);
  options_.profile = R"({"dns":{"filtered":[" 10.8.0.53 ","not-an-address"]}})";
  options_.key = kLabKey;
  options_.push.pool = *core::IPNet::Parse("10.8.0.0/24");
  options_.push.extra = {{"X-CSTP-DNS", "10.8.0.1"}, {"X-Hushway-Tier", "plus"}};
  engine::SetGatewayKey(kLabKey);
}

GatewayLab::~GatewayLab() {
  Stop();
  engine::SetGatewayKey("");
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool GatewayLab::Start(gateway::PacketSide* packets) {
  auto gw = gateway::Gateway::Start(options_, packets ? *packets : responder_);
  if (!gw) return false;
  gw_ = std::move(*gw);
  return true;
}

void GatewayLab::Stop() {
  if (gw_) gw_->Shutdown();
  gw_.reset();
}

std::optional<engine::Snapshot> SnapshotLog::WaitFor(const std::string& state, std::size_t from,
                                                     core::Duration limit) {
  return WaitFor([&](const engine::Snapshot& s) { return s.State == state; }, from,
                 std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

std::optional<engine::Snapshot> SnapshotLog::Reconnected(std::size_t from, core::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!WaitFor("reconnecting", from, limit)) return std::nullopt;
  const auto all = All();
  std::size_t at = from;
  while (all[at].State != "reconnecting") ++at;
  return WaitFor("connected", at + 1, deadline - std::chrono::steady_clock::now());
}

std::size_t SnapshotLog::Count(const std::string& state) {
  const auto all = All();
  return std::count_if(all.begin(), all.end(),
                       [&](const engine::Snapshot& s) { return s.State == state; });
}

NetnsSessionLab::NetnsSessionLab(const std::string& tag)
    : ns(tag), resolv_(gw.dir() / "resolv.conf") {
  std::ofstream(resolv_) << "nameserver 192.168.77.1\n";
  gw.options().listen = "192.168.77.1:0";
}

NetnsSessionLab::~NetnsSessionLab() {
  if (eng) Disconnect();
  eng.reset();
  gw.Stop();
  side.reset();
}

bool NetnsSessionLab::Start() {
  bool ok = false;
  NetnsLab::RunIn(ns.gateway(), [&] {
    auto s = gateway::TunSide::Open("hwgw0", gw.options().push.pool);
    if (!s) return;
    side = std::move(*s);
    ok = gw.Start(side.get());
  });
  if (!ok) return false;
  engine::Platform platform;
  platform.newDevice = platform::newPlatformDevice;
  platform.newRouter = [resolv = resolv_] {
    return platform::newPlatformRouter(
        {.resolvConf = resolv, .resolvers = std::make_unique<platform::ResolvConf>(resolv)});
  };
  eng = std::make_unique<engine::Engine>(std::make_unique<engine::anyConnectDialer>(),
                                         engine::Config{}, engine::PumpTimings{},
                                         std::move(platform));
  eng->SetOnUpdate(log.Observer());
  return true;
}

core::Status NetnsSessionLab::Connect() {
  core::Status st;
  InClient([&] { st = eng->Connect(gw.Address(), "ann", "s3cret", "", "tcp"); });
  return st;
}

void NetnsSessionLab::Disconnect() {
  InClient([&] { eng->Disconnect(); });
}

std::string NetnsSessionLab::InNs(const std::string& name, const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(("ip netns exec " + name + " " + cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

void NetnsSessionLab::WatchLeaks() {
  const std::string g = ns.gateway();
  InNs(g, "nft add table inet leakwatch");
  InNs(g, "nft add chain inet leakwatch in '{ type filter hook prerouting priority -300; }'");
  InNs(g, "nft add rule inet leakwatch in iifname g0 ip daddr 203.0.113.0/24 counter");
}

int NetnsSessionLab::Leaked() {
  const std::string rules = InNs(ns.gateway(), "nft list chain inet leakwatch in");
  const auto at = rules.find("packets ");
  return at == std::string::npos ? -1 : std::stoi(rules.substr(at + 8));
}

}  // namespace hushway::testing
