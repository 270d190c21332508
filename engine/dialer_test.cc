// The dialer against real OpenSSL servers on loopback: the hello it sends, certificate
// checks and pins, time limits and old protocol versions. A TCP tap sits between dialer and
// server to record the client's bytes and to see whether the client closed its stream.
#include "engine/dialer.h"

#include <gtest/gtest.h>

#include "engine/net/client_hello.h"
#include "engine/net/tls_conn.h"
#include "tests/support/tls_peer.h"

namespace hushway::engine {
namespace {

using namespace std::chrono_literals;
using testsupport::TcpTap;
using testsupport::TestCA;
using testsupport::TlsTestServer;

TEST(HostAndSNI, SplitsServerTexts) {
  struct Case {
    std::string server, address, sni;
  };
  const Case cases[] = {
      {"vpn.example.com", "vpn.example.com:443", "vpn.example.com"},
      {"vpn.example.com:8443", "vpn.example.com:8443", "vpn.example.com"},
      {"198.51.100.7", "198.51.100.7:443", "198.51.100.7"},
      {"198.51.100.7:444", "198.51.100.7:444", "198.51.100.7"},
      {"2001:db8::1", "[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443", "2001:db8::1"},
      {"[2001:db8::1]", "[2001:db8::1]:443", "2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const auto [address, sni] = hostAndSNI(c.server);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(sni, c.sni);
  }
}

TEST(VerifyPin, ComparesTheLeafDigest) {
  TestCA ca;
  const auto leaf = ca.Issue({"gateway.test"});
  const auto other = ca.Issue({"gateway.test"});
  const std::string hex = leaf.CertSha256Hex();
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::vector<std::uint8_t>> chain = {leaf.CertDer(), other.CertDer()};
  struct Case {
    const char* name;
    std::string pin;
    bool ok;
  };
  const Case cases[] = {
      {"bare hex", hex, true},
      {"with prefix", "sha256:" + hex, true},
      {"upper-case hex", upper, true},
      {"prefix and upper-case hex", "sha256:" + upper, true},
      {"upper-case prefix is not a prefix", "SHA256:" + hex, false},
      {"digest of the second certificate", other.CertSha256Hex(), false},
      {"base64 form", "sha256:" + std::string(44, 'A'), false},
      {"prefix alone", "sha256:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifyPin(chain, c.pin);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().text(), "certificate pin mismatch");
    }
  }
  auto empty = verifyPin({}, hex);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "no server certificate");
}

// Reads back what it wrote, so that a returned stream is known to carry data both ways.
void ExpectEcho(net::Conn& conn) {
  ASSERT_TRUE(net::WriteString(conn, "ping"));
  conn.SetReadDeadline(net::After(5s));
  std::string got;
  std::uint8_t buf[16];
  while (got.size() < 4) {
    auto n = conn.Read(buf);
    ASSERT_TRUE(n) << n.error().text();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "ping");
}

TEST(AnyConnectDialer, SendsTheShapedHello) {
  TestCA ca;
  testsupport::ScopedTrust trust(ca);
  auto server = TlsTestServer::Start({.identity = ca.Issue({"localhost", "127.0.0.1"})});
  const std::vector<std::uint16_t> kSuites = {
      0x1301, 0x1302, 0xc030, 0xc02c, 0xc028, 0xc024, 0x009f, 0x006b, 0x009d, 0x003d, 0x0035,
      0xc02f, 0xc02b, 0xc027, 0xc023, 0x009e, 0x0067, 0x0033, 0x009c, 0x003c, 0x002f, 0x00ff};
  const std::vector<std::uint16_t> kExtensions = {11, 10, 16, 22, 23, 49, 13, 43, 45, 51, 21};
  const std::vector<std::uint16_t> kSigAlgs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805,
                                               0x0806, 0x0401, 0x0501, 0x0601, 0x0201};
  std::vector<net::ClientHello> hellos;
  for (const std::string host : {"localhost", "127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto tap = TcpTap::Start(server->Address());
    const std::string port = tap->Address().substr(tap->Address().rfind(':'));
    auto conn = anyConnectDialer().Dial(host + port, host);
    ASSERT_TRUE(conn) << conn.error().text();
    ExpectEcho(**conn);
    auto h = net::ParseClientHelloRecords(tap->ClientBytes());
    ASSERT_TRUE(h) << h.error().text();

    EXPECT_EQ(h->legacy_version, 0x0303);
    EXPECT_EQ(h->cipher_suites, kSuites);
    EXPECT_EQ(h->compression_methods, std::vector<std::uint8_t>{0});
    EXPECT_EQ(h->ExtensionTypes(), kExtensions);
    EXPECT_EQ(h->ec_point_formats, (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(h->supported_groups, (std::vector<std::uint16_t>{29, 23, 30, 25, 24}));
    EXPECT_EQ(h->alpn, std::vector<std::string>{"http/1.1"});
    for (std::uint16_t empty : {22, 23, 49}) EXPECT_TRUE(h->Find(empty)->body.empty()) << empty;
    EXPECT_EQ(h->signature_algorithms, kSigAlgs);
    EXPECT_EQ(h->supported_versions,
              (std::vector<std::uint16_t>{0x0304, 0x0303, 0x0302, 0x0301}));
    EXPECT_EQ(h->psk_key_exchange_modes, std::vector<std::uint8_t>{1});
    ASSERT_EQ(h->key_shares.size(), 1u);
    EXPECT_EQ(h->key_shares[0].group, 29);
    EXPECT_EQ(h->key_shares[0].key.size(), 32u);
    EXPECT_FALSE(h->server_name);

    // Padding: L is the message without the padding extension (4-byte header and body).
    const net::HelloExtension* pad = h->Find(net::kExtPadding);
    ASSERT_NE(pad, nullptr);
    const std::size_t without = h->message_length - 4 - pad->body.size();
    ASSERT_TRUE(without > 255 && without < 512) << without;
    const std::size_t want = 512 - without >= 5 ? 512 - without - 4 : 1;
    EXPECT_EQ(pad->body, std::vector<std::uint8_t>(want, 0));
    hellos.push_back(*h);
  }
  // Fresh random and key pair on every connection.
  EXPECT_NE(hellos[0].random, hellos[2].random);
  EXPECT_NE(hellos[0].key_shares[0].key, hellos[2].key_shares[0].key);
}

// How a case sets PinSHA256, relative to the server's own leaf certificate.
enum class Pin { kNone, kLeaf, kLeafWithPrefix, kLeafUpperCase, kLeafUpperCasePrefix, kOther };

std::string PinText(Pin pin, const std::string& leaf_hex) {
  std::string upper = leaf_hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  switch (pin) {
    case Pin::kNone: return "";
    case Pin::kLeaf: return leaf_hex;
    case Pin::kLeafWithPrefix: return "sha256:" + leaf_hex;
    case Pin::kLeafUpperCase: return upper;
    case Pin::kLeafUpperCasePrefix: return "SHA256:" + leaf_hex;
    case Pin::kOther: return std::string(64, 'a');
  }
  return "";
}

struct VerifyCase {
  const char* name;
  std::vector<std::string> cert_names;
  bool trusted_ca;
  std::string sni;
  bool insecure;
  Pin pin;
  const char* error;  // nullptr when the dial must succeed
};

class DialVerification : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(DialVerification, AcceptsOrRefusesAndClosesTheStream) {
  const VerifyCase& c = GetParam();
  TestCA trusted, stranger;
  testsupport::ScopedTrust trust(trusted);
  auto identity = (c.trusted_ca ? trusted : stranger).Issue(c.cert_names);
  auto server = TlsTestServer::Start({.identity = identity});
  auto tap = TcpTap::Start(server->Address());
  const Config config{.Insecure = c.insecure,
                      .PinSHA256 = PinText(c.pin, identity.CertSha256Hex())};

  auto conn = anyConnectDialer(config).Dial(tap->Address(), c.sni);
  if (!c.error) {
    ASSERT_TRUE(conn) << conn.error().text();
    ExpectEcho(**conn);
    EXPECT_EQ((*conn)->RemoteAddr()->ToString(), tap->Address());
    return;
  }
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().text().find(c.error), std::string::npos) << conn.error().text();
  EXPECT_TRUE(tap->WaitClientClosed(5s)) << "the dialer left the TCP stream open";
}

const std::vector<std::string> kGateway = {"gateway.test"};

const VerifyCase kVerifyCases[] = {
    {"right name", kGateway, true, "gateway.test", false, Pin::kNone, nullptr},
    {"wildcard name", {"*.example.test"}, true, "vpn.example.test", false, Pin::kNone, nullptr},
    {"ip literal with ip san", {"gateway.test", "127.0.0.1"}, true, "127.0.0.1", false,
     Pin::kNone, nullptr},
    {"wrong name", kGateway, true, "other.test", false, Pin::kNone,
     "tls handshake: certificate verify failed for \"other.test\": hostname mismatch"},
    {"ip literal without ip san", kGateway, true, "127.0.0.1", false, Pin::kNone,
     "tls handshake: certificate verify failed for \"127.0.0.1\": IP address mismatch"},
    {"unknown ca", kGateway, false, "gateway.test", false, Pin::kNone,
     "tls handshake: certificate verify failed for \"gateway.test\": "},
    {"insecure skips the chain check", kGateway, false, "other.test", true, Pin::kNone, nullptr},
    {"pin alone decides", kGateway, false, "other.test", false, Pin::kLeaf, nullptr},
    {"pin with prefix", kGateway, false, "other.test", false, Pin::kLeafWithPrefix, nullptr},
    {"pin in upper case", kGateway, false, "other.test", false, Pin::kLeafUpperCase, nullptr},
    {"pin with upper-case prefix", kGateway, true, "gateway.test", false,
     Pin::kLeafUpperCasePrefix, "certificate pin mismatch"},
    {"pin of another certificate", kGateway, true, "gateway.test", false, Pin::kOther,
     "certificate pin mismatch"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DialVerification, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// The hello offers weak algorithms, as the client it copies does; the certificate check still
// wants a modern chain and a name in the subject alternative names.
TEST(AnyConnectDialer, RefusesWeakCertificatesAndNamesOnlyInTheSubject) {
  struct Case {
    const char* name;
    testsupport::KeyType key;
    testsupport::CertShape shape;
    const char* error;
  };
  const Case cases[] = {
      {"RSA 1024 leaf", testsupport::KeyType::kRsa1024, {}, "key too weak"},
      {"SHA-1 signature", testsupport::KeyType::kEcP256, {.sha1 = true}, "too weak"},
      {"name only in the common name", testsupport::KeyType::kEcP256,
       {.commonNameOnly = true}, "hostname mismatch"},
  };
  TestCA ca;
  testsupport::ScopedTrust trust(ca);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = TlsTestServer::Start({.identity = ca.Issue({"gateway.test"}, c.key, c.shape)});
    auto conn = anyConnectDialer().Dial(server->Address(), "gateway.test");
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().text().find("certificate verify failed"), std::string::npos)
        << conn.error().text();
    EXPECT_NE(conn.error().text().find(c.error), std::string::npos) << conn.error().text();
  }
}

TEST(AnyConnectDialer, FailsWhenTheServerNeverAnswers) {
  auto tap = TcpTap::Start();  // accepts TCP, reads, never answers
  const auto limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto conn = anyConnectDialer({}, {.handshake = limit}).Dial(tap->Address(), "gateway.test");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(core::ErrorKind::kTimeout)) << conn.error().text();
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + 2s);
  EXPECT_TRUE(tap->WaitClientBytes(1, 1s)) << "the hello was never sent";
  EXPECT_TRUE(tap->WaitClientClosed(5s));
}

TEST(AnyConnectDialer, FailsWhenNothingListens) {
  auto listener = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string address = (*listener)->LocalAddr().ToString();
  listener->reset();
  auto conn = anyConnectDialer().Dial(address, "gateway.test");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().text().starts_with("dial tcp " + address)) << conn.error().text();
}

TEST(AnyConnectDialer, RefusesVersionsOlderThanTls12) {
  struct Case {
    const char* name;
    int version;
    const char* error;
  };
  const Case cases[] = {
      {"tls 1.3", 0x0304, nullptr},
      {"tls 1.2", 0x0303, nullptr},
      {"tls 1.1", 0x0302, "the server chose TLS 1.1"},
      {"tls 1.0", 0x0301, "the server chose TLS 1.0"},
  };
  TestCA ca;
  testsupport::ScopedTrust trust(ca);
  // RSA, because the suites both sides share below TLS 1.2 all use RSA certificates.
  const auto identity = ca.Issue({"gateway.test"}, testsupport::KeyType::kRsa2048);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = TlsTestServer::Start(
        {.identity = identity, .min_version = c.version, .max_version = c.version});
    auto tap = TcpTap::Start(server->Address());
    auto conn = anyConnectDialer().Dial(tap->Address(), "gateway.test");
    if (!c.error) {
      ASSERT_TRUE(conn) << conn.error().text();
      EXPECT_EQ(dynamic_cast<net::TlsConn&>(**conn).Version(), c.version);
      continue;
    }
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().text().find(c.error), std::string::npos) << conn.error().text();
    // The server got as far as a finished handshake: the refusal is the client's own.
    ASSERT_TRUE(server->WaitHandshakes(1, 5s));
    EXPECT_EQ(server->Completed(), 1);
    EXPECT_TRUE(tap->WaitClientClosed(5s));
  }
}

}  // namespace
}  // namespace hushway::engine
