// The chain check of the QUIC handshake against a throwaway CA made trusted for the process.
#include "engine/quic/certificate_check.h"

#include <gtest/gtest.h>

#include "tests/support/tls_peer.h"

namespace hushway::quic {
namespace {

using testsupport::CertShape;
using testsupport::KeyType;

TEST(CheckServerChain, RefusesWeakCertificatesAndNamesOnlyInTheSubject) {
  testsupport::TestCA ca;
  testsupport::ScopedTrust trust(ca);
  struct Case {
    const char* name;
    KeyType key;
    CertShape shape;
    bool accepted;
  };
  const Case cases[] = {
      {"modern certificate", KeyType::kEcP256, {}, true},
      {"RSA 2048 leaf", KeyType::kRsa2048, {}, true},
      {"RSA 1024 leaf", KeyType::kRsa1024, {}, false},
      {"SHA-1 signature", KeyType::kEcP256, {.sha1 = true}, false},
      {"name only in the common name", KeyType::kEcP256, {.commonNameOnly = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = ca.Issue({"gw.hushway.test"}, c.key, c.shape);
    auto st = CheckServerChain({}, "gw.hushway.test", {id.CertDer()});
    EXPECT_EQ(st.has_value(), c.accepted) << (st ? "" : st.error().error.text());
  }
}

// A pin names the key the handshake proves: the leaf. The chain's other certificates are the
// server's to choose, so the pin check never sees them.
TEST(CheckServerChain, ThePinCheckSeesTheLeafAlone) {
  testsupport::TestCA ca, other;
  const auto leaf = ca.Issue({"gw.hushway.test"}).CertDer();
  const auto extra = other.Issue({"intermediate.test"}).CertDer();
  std::vector<std::vector<uint8_t>> seen;
  const CertificatePolicy policy{.pin_check = [&](std::span<const uint8_t> cert) {
    seen.emplace_back(cert.begin(), cert.end());
    return core::Status{};
  }};
  ASSERT_TRUE(CheckServerChain(policy, "gw.hushway.test", {leaf, extra}).has_value());
  EXPECT_EQ(seen, std::vector<std::vector<uint8_t>>{leaf});
}

}  // namespace
}  // namespace hushway::quic
