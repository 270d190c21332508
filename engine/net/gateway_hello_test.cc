// The gateway hello check on the hello the client really sends, and on that hello with one
// thing changed at a time.
#include "engine/net/gateway_hello.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/net/tls_conn.h"
#include "tests/support/tls_peer.h"

namespace hushway::net {
namespace {

using namespace std::chrono_literals;

ClientHello SentHello() {
  auto tap = testsupport::TcpTap::Start();  // never answers
  auto tcp = DialTCP(tap->Address(), 5s);
  EXPECT_TRUE(tcp.has_value());
  if (!tcp) return {};
  (void)TlsClient(std::move(*tcp), {.server_name = "gateway.test", .verify = false}, After(200ms));
  EXPECT_TRUE(tap->WaitClientBytes(5, 5s));
  auto hello = ParseClientHelloRecords(tap->ClientBytes());
  EXPECT_TRUE(hello.has_value()) << (hello ? "" : hello.error().text());
  return hello ? *hello : ClientHello{};
}

TEST(GatewayHello, TheClientsHelloMatches) {
  const ClientHello hello = SentHello();
  EXPECT_EQ(GatewayHelloMismatches(hello), std::vector<std::string>{});
}

TEST(GatewayHello, EachDifferenceIsNamed) {
  const ClientHello real = SentHello();
  ASSERT_FALSE(real.cipher_suites.empty());
  struct Case {
    const char* name;
    std::function<void(ClientHello&)> change;
    const char* says;
  };
  const Case cases[] = {
      {"no finite-field DH suites",
       [](ClientHello& h) {
         std::erase_if(h.cipher_suites, [](auto c) { return c == 0x009f || c == 0x006b; });
       },
       "cipher suites: sent 0x1301 0x1302 0xc030 0xc02c 0xc028 0xc024 0x9d "},
      {"extensions in another order",
       [](ClientHello& h) { std::swap(h.extensions[0], h.extensions[1]); },
       "extensions: sent 0xa 0xb "},
      {"another group", [](ClientHello& h) { h.supported_groups.pop_back(); },
       "supported_groups: sent"},
      {"a server name", [](ClientHello& h) { h.server_name = "gateway.test"; },
       "server_name is sent (\"gateway.test\")"},
      {"a P-256 share", [](ClientHello& h) { h.key_shares[0].group = 23; },
       "key_share: not one x25519"},
      {"TLS 1.3 only", [](ClientHello& h) { h.supported_versions = {0x0304}; },
       "supported_versions: sent 0x304, not"},
      {"another ALPN", [](ClientHello& h) { h.alpn = {"h2"}; }, "ALPN: sent h2, not http/1.1"},
      {"padding one byte short",
       [](ClientHello& h) {
         for (HelloExtension& e : h.extensions) {
           if (e.type == kExtPadding) e.body.pop_back();
         }
         h.message_length -= 1;
       },
       "padding: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHello h = real;
    c.change(h);
    const std::vector<std::string> m = GatewayHelloMismatches(h);
    ASSERT_EQ(m.size(), 1u) << ::testing::PrintToString(m);
    EXPECT_NE(m[0].find(c.says), std::string::npos) << m[0];
  }
}

}  // namespace
}  // namespace hushway::net
