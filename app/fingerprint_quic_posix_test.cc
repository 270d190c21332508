// The QUIC fingerprint command against the development gateway's QUIC server on loopback,
// and against a socket that never answers.
#include "app/fingerprint_quic.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/commands.h"
#include "engine/net/udp_socket.h"
#include "tests/support/tls_peer.h"
#include "tools/gateway/quic_server.h"

namespace hushway::app {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Fingerprint(std::vector<std::string> args, QuicFingerprintLimits limits = {}) {
  std::ostringstream out, err;
  const int code = RunQuicFingerprint(args, out, err, limits);
  return {code, out.str(), err.str()};
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::unique_ptr<gateway::QuicServer> Server(const std::string& listen) {
  testsupport::TestCA ca;  // not trusted: the command does not verify
  const testsupport::Identity id = ca.Issue({"gateway.test"});
  gateway::QuicServerOptions o;
  o.listen = listen;
  o.cert_pem = id.CertPem();
  o.key_pem = id.KeyPem();
  auto server = gateway::QuicServer::Start(o);
  EXPECT_TRUE(server.has_value());
  return server ? std::move(*server) : nullptr;
}

TEST(QuicFingerprintCommand, PrintsTheFirstFlightAndTheHandshake) {
  struct Case {
    const char* profile;
    const char* listen;
    const char* datagrams;
    const char* ja4;
  };
  const Case cases[] = {
      {"chrome146", "127.0.0.1:0", "datagrams: 2 (1250, 1250 bytes)", "JA4: q13d0311h3_"},
      {"chrome115", "[::1]:0", "datagrams: 1 (1230 bytes)", "JA4: q13d0310h3_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    auto server = Server(c.listen);
    ASSERT_NE(server, nullptr);
    const Outcome o = Fingerprint({c.profile, server->Address().ToString(), "--sni", "gateway.test"});
    EXPECT_EQ(o.code, kExitOk) << o.err;
    for (const std::string& part :
         {std::string(c.datagrams), std::string(c.ja4), std::string("destination connection id: 8 bytes"),
          std::string("source connection id: 0 bytes"), std::string("token: 0 bytes"),
          std::string("0 server_name: gateway.test"), std::string("0x20 max_datagram_frame_size: 65536"),
          std::string("0x1 max_idle_timeout: 30000"), std::string("GREASE"),
          std::string("handshake: TLS_AES_128_GCM_SHA256, group x25519, ALPN h3")}) {
      EXPECT_TRUE(Contains(o.out, part)) << part << "\n" << o.out;
    }
  }
}

TEST(QuicFingerprintCommand, SilentServerStillShowsWhatWasSent) {
  auto sink = net::UdpSocket::Open(*core::IPAddr::Parse("127.0.0.1"));
  ASSERT_TRUE(sink.has_value());
  const std::string target = "127.0.0.1:" + std::to_string((*sink)->LocalAddr().port);
  const Outcome o = Fingerprint({"chrome146", target}, {.dial = std::chrono::milliseconds(300)});
  EXPECT_EQ(o.code, kExitOk) << o.err;
  EXPECT_TRUE(Contains(o.out, "datagrams: 2 (1250, 1250 bytes)")) << o.out;
  EXPECT_TRUE(Contains(o.out, "handshake: failed: ")) << o.out;
  // An IP literal as the name: no server_name goes out.
  EXPECT_FALSE(Contains(o.out, "server_name")) << o.out;
}

TEST(QuicFingerprintCommand, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"fingerprint", "--quic"},
      {"fingerprint", "--quic", "chrome146"},
      {"fingerprint", "--quic", "chrome146", "127.0.0.1"},
      {"fingerprint", "--quic", "chrome146", "127.0.0.1:443", "--sni"},
      {"fingerprint", "--quic", "chrome146", "127.0.0.1:443", "--sni", ""},
      {"fingerprint", "--quic", "chrome146", "127.0.0.1:443", "extra", "words"},
      {"fingerprint", "--quic", "firefox", "127.0.0.1:443"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::ostringstream out, err;
    EXPECT_EQ(RunCommand(args, out, err), kExitUsage);
    EXPECT_TRUE(out.str().empty());
    EXPECT_FALSE(err.str().empty());
  }
  std::ostringstream out, err;
  RunCommand({}, out, err);
  EXPECT_TRUE(Contains(err.str(), "fingerprint --quic PROFILE HOST:PORT [--sni NAME]")) << err.str();
}

}  // namespace
}  // namespace hushway::app
