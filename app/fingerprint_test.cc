// The fingerprint command against loopback peers. What it prints is compared with the hello
// that a TCP tap saw on the wire, parsed on the tap's side.
#include "app/fingerprint.h"

#include <sstream>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "engine/net/tcp_conn.h"
#include "tests/support/tls_peer.h"

namespace hushway::app {
namespace {

using namespace std::chrono_literals;
using testsupport::TcpTap;
using testsupport::TestCA;
using testsupport::TlsTestServer;

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Fingerprint(const std::string& target, FingerprintLimits limits = {}) {
  std::ostringstream out, err;
  const std::vector<std::string> args = {"--tcp", target};
  const int code = RunFingerprint(args, out, err, limits);
  return {code, out.str(), err.str()};
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(FingerprintCommand, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nosuchcommand"},
      {"fingerprint", "--tcp"},
      {"fingerprint", "--tcp", ""},
      {"fingerprint", "--udp", "gateway.test"},
      {"fingerprint", "--tcp", "gateway.test", "extra"},
      {"fingerprint", "gateway.test"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::ostringstream out, err;
    EXPECT_EQ(RunCommand(args, out, err), kExitUsage);
    EXPECT_TRUE(out.str().empty());
    EXPECT_TRUE(Contains(err.str(), "usage:")) << err.str();
    EXPECT_TRUE(Contains(err.str(), "fingerprint --tcp HOST[:PORT]")) << err.str();
  }
}

TEST(FingerprintCommand, PrintsTheHelloAsSentAndTheHandshake) {
  TestCA ca;  // not trusted: the command does not verify
  auto server = TlsTestServer::Start({.identity = ca.Issue({"gateway.test"})});
  auto tap = TcpTap::Start(server->Address());
  const Outcome r = Fingerprint(tap->Address());
  ASSERT_EQ(r.code, kExitOk) << r.err;

  auto wire = net::ParseClientHelloRecords(tap->ClientBytes());
  ASSERT_TRUE(wire) << wire.error().text();
  EXPECT_TRUE(Contains(r.out, FormatHello(*wire, net::HelloTransport::kTcp))) << r.out;
  EXPECT_TRUE(Contains(r.out, "JA3: " + net::ComputeJa3(*wire).text + "\n"));
  EXPECT_TRUE(Contains(r.out, "JA3 hash: " + net::ComputeJa3(*wire).md5 + "\n"));
  const net::Ja4 ja4 = net::ComputeJa4(*wire, net::HelloTransport::kTcp);
  EXPECT_TRUE(Contains(r.out, "JA4: " + ja4.fingerprint + "\n"));
  EXPECT_TRUE(Contains(r.out, "JA4_r: " + ja4.raw + "\n"));
  EXPECT_TRUE(Contains(r.out, "handshake: TLS 1.3, TLS_AES_128_GCM_SHA256\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "matches the gateway hello: yes\n")) << r.out;
}

TEST(FingerprintCommand, FormatsSuitesAndExtensionContents) {
  TestCA ca;
  auto server = TlsTestServer::Start({.identity = ca.Issue({"gateway.test"})});
  const Outcome r = Fingerprint(server->Address());
  ASSERT_EQ(r.code, kExitOk) << r.err;
  for (const char* line : {
           "cipher suites (22):\n  0x1301 TLS_AES_128_GCM_SHA256\n  0x1302 TLS_AES_256_GCM_SHA384\n"
           "  0xc030 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n",
           "  0x00ff TLS_EMPTY_RENEGOTIATION_INFO_SCSV\ncompression methods: 0\nextensions (11):\n",
           "  11 ec_point_formats: uncompressed (0), ansiX962_compressed_prime (1), "
           "ansiX962_compressed_char2 (2)\n",
           "  10 supported_groups: x25519 (29), secp256r1 (23), x448 (30), secp521r1 (25), "
           "secp384r1 (24)\n",
           "  16 application_layer_protocol_negotiation: http/1.1\n",
           "  22 encrypt_then_mac: empty\n  23 extended_master_secret: empty\n"
           "  49 post_handshake_auth: empty\n",
           "  13 signature_algorithms: ecdsa_secp256r1_sha256 (0x0403), ",
           "rsa_pkcs1_sha1 (0x0201)\n",
           "  43 supported_versions: TLS 1.3 (0x0304), TLS 1.2 (0x0303), TLS 1.1 (0x0302), "
           "TLS 1.0 (0x0301)\n",
           "  45 psk_key_exchange_modes: psk_dhe_ke (1)\n",
           "  51 key_share: x25519 (29) with a 32-byte key\n",
           "  21 padding: ",
           ", all zero\nJA3: 771,4865-4866-49200-",
       }) {
    EXPECT_TRUE(Contains(r.out, line)) << "missing: " << line << "\nin:\n" << r.out;
  }
  EXPECT_FALSE(Contains(r.out, "server_name")) << r.out;
}

TEST(FingerprintCommand, ShowsTheHelloWhenTheFarSideStaysSilent) {
  auto tap = TcpTap::Start();
  const Outcome r = Fingerprint(tap->Address(), {.handshake = 200ms});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_TRUE(Contains(r.out, "extensions (11):")) << r.out;
  EXPECT_TRUE(Contains(r.out, "handshake: failed: tls handshake: i/o timeout\n")) << r.out;
}

// Without a server: each path's hello to a listener of the process, checked against its
// profile.
TEST(FingerprintCommand, AloneChecksBothPathsOfThisMachine) {
  std::ostringstream out, err;
  ASSERT_EQ(RunCommand({"fingerprint"}, out, err), kExitOk) << out.str() << err.str();
  for (const char* part : {
           "tcp: the gateway hello\n", "cipher suites (22):\n", "extensions (11):\n",
           "matches the gateway hello: yes\n",
           "quic: chrome115 (Chrome 115), server name ", "matches Chrome 115: yes\n",
           "matches Chrome 115_ip6: yes\n", "quic: chrome146 (Chrome 146), server name ",
           "datagrams: 2 (1250, 1250 bytes)\n", "matches Chrome 146: yes\n",
           "matches Chrome 146_ip6: yes\n", "all 5 hellos match their profiles\n",
       }) {
    EXPECT_TRUE(Contains(out.str(), part)) << "missing: " << part << "\nin:\n" << out.str();
  }
}

TEST(FingerprintCommand, FailsWhenNothingListens) {
  auto listener = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string address = (*listener)->LocalAddr().ToString();
  listener->reset();
  const Outcome r = Fingerprint(address);
  EXPECT_EQ(r.code, kExitFailed);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(Contains(r.err, "fingerprint: dial tcp " + address)) << r.err;
}

}  // namespace
}  // namespace hushway::app
