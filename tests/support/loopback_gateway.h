// The development gateway on loopback for tests of the application's network checks: a
// throwaway CA trusted for the process, a certificate for "gw.test" (and 127.0.0.1), the user
// "ann" with the password "s3cret", the knock with kLoopbackKey, and optionally its QUIC side
// on the same port number over UDP. Faults are switched with Command, as over its control
// socket. Tests that use it link the gateway library (Linux).
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "engine/auth.h"
#include "tests/support/tls_peer.h"
#include "tools/gateway/gateway.h"
#include "tools/gateway/responder.h"

namespace hushway::testing {

inline constexpr const char* kLoopbackKey = "K3yForTheLoopbackChecks000000000";

class LoopbackGateway {
 public:
  // `udp`: the profile offers the datagram path and the gateway serves QUIC.
  explicit LoopbackGateway(bool udp = false) : trust_(ca_) {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("hushway-loopgw-{:08x}", std::random_device()());
    std::filesystem::create_directories(dir_);
    const testsupport::Identity id = ca_.Issue({"gw.test", "127.0.0.1"});
    std::ofstream(dir_ / "cert.pem") << id.CertPem();
    std::ofstream(dir_ / "key.pem") << id.KeyPem();
    gateway::Options o;
    o.listen = "127.0.0.1:0";
    o.certFile = (dir_ / "cert.pem").string();
    o.keyFile = (dir_ / "key.pem").string();
    o.users = *gateway::ParseUsers("ann:s3cret\n");
    o.key = kLoopbackKey;
    o.push.pool = *core::IPNet::Parse("10.8.0.0/24");
    o.profile = udp ? R"({"udp":{"enabled":true}})" : "{}";
    o.handshakeLimit = std::chrono::seconds(5);
    if (udp) o.quic = "127.0.0.1:0";
    engine::SetGatewayKey(kLoopbackKey);
    if (auto gw = gateway::Gateway::Start(std::move(o), responder_)) gw_ = std::move(*gw);
  }
  ~LoopbackGateway() {
    gw_.reset();
    engine::SetGatewayKey("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LoopbackGateway(const LoopbackGateway&) = delete;
  LoopbackGateway& operator=(const LoopbackGateway&) = delete;

  bool ok() const { return gw_ != nullptr; }
  std::string Address() const { return gw_->Address(); }
  gateway::Gateway& gw() { return *gw_; }
  // A fault command ("hang-after-hello", "normal", ...); "ok" or the error line.
  std::string Command(const std::string& word) { return gw_->Command(word); }

 private:
  testsupport::TestCA ca_;
  testsupport::ScopedTrust trust_;
  std::filesystem::path dir_;
  gateway::Responder responder_;
  std::unique_ptr<gateway::Gateway> gw_;
};

}  // namespace hushway::testing
