// The program's hellos on a host that tries to change them: an OpenSSL configuration that asks
// for other suites, protocols, security level and groups, and a foreign libssl on the library
// path. The client's OpenSSL is its own and reads no configuration, so neither may change a
// byte of what it sends.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/fingerprint.h"
#include "engine/net/client_hello.h"
#include "engine/net/gateway_hello.h"
#include "tests/support/tls_peer.h"

#ifndef HUSHWAY_BINARY
#error "HUSHWAY_BINARY must name the hushway program"
#endif
#ifndef HUSHWAY_FOREIGN_TLS_DIR
#error "HUSHWAY_FOREIGN_TLS_DIR must name the folder with the foreign libssl.so.3"
#endif

namespace hushway::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHostileConfig = R"(openssl_conf = hostile
[hostile]
ssl_conf = hostile_ssl
[hostile_ssl]
system_default = hostile_tls
[hostile_tls]
CipherString = AES128-SHA:@SECLEVEL=5
Ciphersuites = TLS_CHACHA20_POLY1305_SHA256
MinProtocol = TLSv1.3
Groups = P-521
SignatureAlgorithms = ECDSA+SHA512
Options = -EncryptThenMac,-ExtendedMasterSecret
)";

struct Outcome {
  int code = -1;
  std::string output;
};

// The program with `args` on the hostile host; its standard output and error together.
Outcome OnHostileHost(const fs::path& config, const std::string& args) {
  const std::string command = "env OPENSSL_CONF=" + config.string() +
                              " LD_LIBRARY_PATH=" HUSHWAY_FOREIGN_TLS_DIR " " HUSHWAY_BINARY " " +
                              args + " 2>&1";
  Outcome r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class HostileHost : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ =
        fs::temp_directory_path() / ("hushway-hostile-" + std::to_string(::getpid()) + ".cnf");
    std::ofstream(config_) << kHostileConfig;
  }
  void TearDown() override { fs::remove(config_); }
  fs::path config_;
};

TEST_F(HostileHost, TheGatewayHelloIsTheSameByteForByte) {
  testsupport::TestCA ca;
  auto server = testsupport::TlsTestServer::Start({.identity = ca.Issue({"gateway.test"})});
  auto tap = testsupport::TcpTap::Start(server->Address());
  const Outcome r = OnHostileHost(config_, "fingerprint --tcp " + tap->Address());
  ASSERT_EQ(r.code, 0) << r.output;
  auto wire = net::ParseClientHelloRecords(tap->ClientBytes());
  ASSERT_TRUE(wire) << wire.error().text();
  EXPECT_EQ(net::GatewayHelloMismatches(*wire), std::vector<std::string>{});
  EXPECT_EQ(wire->cipher_suites.size(), 22u);
  EXPECT_NE(wire->Find(net::kExtPadding), nullptr);
  // What the program says it sent is what the wire carried.
  EXPECT_NE(r.output.find(app::FormatHello(*wire, net::HelloTransport::kTcp)), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("handshake: TLS 1.3, TLS_AES_128_GCM_SHA256\n"), std::string::npos)
      << r.output;
}

TEST_F(HostileHost, EveryHelloStillMatchesItsProfile) {
  const Outcome r = OnHostileHost(config_, "fingerprint");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("all 5 hellos match their profiles\n"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace hushway::testing
