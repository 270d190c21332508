#include "engine/quic/client_hello_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/net/client_hello.h"
#include "engine/quic/byte_reader.h"
#include "engine/quic/key_share.h"
#include "engine/quic/transport_params.h"

namespace hushway::quic {
namespace {

using Bytes = std::vector<uint8_t>;

struct Written {
  Bytes message;
  ClientHelloWriter writer;
};

// A hello with real key shares for every group the profile shares.
Written WriteHello(const Profile& profile, std::string server_name = "gw.example.net",
                   std::vector<std::string> alpn = {"h3"}) {
  auto writer = ClientHelloWriter::Create(
      {&profile, server_name, alpn, EncodeClientTransportParams(profile, 30000)});
  EXPECT_TRUE(writer.has_value());
  std::vector<KeyShare> keys;
  std::vector<KeyShareEntryRef> refs;
  for (uint16_t g : profile.key_share_groups) keys.push_back(*KeyShare::Generate(g));
  for (const KeyShare& k : keys) refs.push_back({k.group(), k.share()});
  return {writer->Write(refs), *writer};
}

std::vector<uint16_t> Sorted(std::span<const uint16_t> v) {
  std::vector<uint16_t> out(v.begin(), v.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint16_t> ToVector(std::span<const uint16_t> v) { return {v.begin(), v.end()}; }

TEST(ClientHelloWriter, HelloMatchesTheProfile) {
  for (const Profile& profile : AllProfiles()) {
    SCOPED_TRACE(profile.version);
    const Written w = WriteHello(profile);
    auto hello = net::ParseClientHello(w.message);
    ASSERT_TRUE(hello.has_value()) << hello.error().text();

    EXPECT_EQ(hello->legacy_version, 0x0303);
    EXPECT_TRUE(hello->session_id.empty());
    EXPECT_EQ(hello->cipher_suites, (std::vector<uint16_t>{0x1301, 0x1302, 0x1303}));
    EXPECT_EQ(hello->compression_methods, (Bytes{0}));
    EXPECT_EQ(Sorted(hello->ExtensionTypes()), Sorted(profile.extensions));
    EXPECT_EQ(hello->ExtensionTypes(), w.writer.order());
    EXPECT_EQ(hello->server_name, "gw.example.net");
    EXPECT_EQ(hello->supported_groups, ToVector(profile.supported_groups));
    EXPECT_EQ(hello->signature_algorithms,
              (std::vector<uint16_t>{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806,
                                     0x0601, 0x0201}));
    EXPECT_EQ(hello->alpn, (std::vector<std::string>{"h3"}));
    EXPECT_EQ(hello->supported_versions, (std::vector<uint16_t>{0x0304}));
    EXPECT_EQ(hello->psk_key_exchange_modes, (Bytes{1}));
    EXPECT_EQ(hello->Find(0x001b)->body, (Bytes{2, 0, 2}));
    for (uint16_t absent : {0x0015, 0x0029, 0x002a, 0x0023}) EXPECT_EQ(hello->Find(absent), nullptr);
    for (uint16_t v : hello->cipher_suites) EXPECT_FALSE(net::IsGrease(v));
    for (uint16_t v : hello->supported_groups) EXPECT_FALSE(net::IsGrease(v));
    for (uint16_t v : hello->ExtensionTypes()) EXPECT_FALSE(net::IsGrease(v));

    ASSERT_EQ(hello->key_shares.size(), profile.key_share_groups.size());
    for (std::size_t i = 0; i < hello->key_shares.size(); ++i) {
      const uint16_t g = profile.key_share_groups[i];
      EXPECT_EQ(hello->key_shares[i].group, g);
      EXPECT_EQ(hello->key_shares[i].key.size(), g == kGroupX25519MlKem768 ? 1216u : 32u);
    }

    const bool is146 = profile.name == "chrome146";
    const uint16_t alps = is146 ? ext::kApplicationSettings : ext::kApplicationSettingsOld;
    ASSERT_NE(hello->Find(alps), nullptr);
    EXPECT_EQ(hello->Find(alps)->body, (Bytes{0x00, 0x03, 0x02, 'h', '3'}));

    const net::HelloExtension* tp = hello->Find(ext::kQuicTransportParameters);
    ASSERT_NE(tp, nullptr);
    EXPECT_TRUE(ParseTransportParams(tp->body).has_value());
  }
}

// Outer type 0, HKDF-SHA256, AES-128-GCM, one config id byte, a 32-byte enc and a payload of
// one of the listed sizes, and nothing after it.
TEST(ClientHelloWriter, EchGreaseHasTheBrowserShape) {
  const Profile& profile = **FindProfile("chrome146", IpFamily::kV4);
  std::set<std::size_t> sizes;
  for (int i = 0; i < 24; ++i) {
    auto hello = net::ParseClientHello(WriteHello(profile).message);
    ASSERT_TRUE(hello.has_value());
    const net::HelloExtension* ech = hello->Find(ext::kEncryptedClientHello);
    ASSERT_NE(ech, nullptr);
    ByteReader r(ech->body);
    uint8_t type = 9, config = 0;
    uint16_t kdf = 0, aead = 0;
    ByteReader enc, payload;
    ASSERT_TRUE(r.U8(type) && r.U16(kdf) && r.U16(aead) && r.U8(config) && r.Prefixed16(enc) &&
                r.Prefixed16(payload));
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(type, 0);
    EXPECT_EQ(kdf, 0x0001);
    EXPECT_EQ(aead, 0x0001);
    EXPECT_EQ(enc.remaining(), 32u);
    sizes.insert(payload.remaining());
  }
  for (std::size_t s : sizes) EXPECT_TRUE(s == 144 || s == 176 || s == 208 || s == 240) << s;
  EXPECT_GT(sizes.size(), 1u);
  EXPECT_EQ(net::ParseClientHello(WriteHello(**FindProfile("chrome115", IpFamily::kV4)).message)
                ->Find(ext::kEncryptedClientHello),
            nullptr);
}

TEST(ClientHelloWriter, TwoConnectionsSendDifferentOrders) {
  for (std::string_view name : {"chrome115", "chrome146"}) {
    const Profile& profile = **FindProfile(name, IpFamily::kV4);
    auto a = net::ParseClientHello(WriteHello(profile).message);
    auto b = net::ParseClientHello(WriteHello(profile).message);
    ASSERT_TRUE(a && b);
    // Ten or more extensions: the same order twice has odds below one in three million.
    EXPECT_NE(a->ExtensionTypes(), b->ExtensionTypes()) << name;
    EXPECT_NE(a->random, b->random);
  }
}

TEST(ClientHelloWriter, NoServerNameForIpLiterals) {
  const Profile& profile = **FindProfile("chrome115", IpFamily::kV6);
  for (const char* name : {"127.0.0.1", "::1", "2001:db8::5", ""}) {
    SCOPED_TRACE(name);
    auto hello = net::ParseClientHello(WriteHello(profile, name).message);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->Find(ext::kServerName), nullptr);
    EXPECT_EQ(hello->extensions.size(), profile.extensions.size() - 1);
  }
}

TEST(ClientHelloWriter, CallersAlpnListGoesOut) {
  const Profile& profile = **FindProfile("chrome146", IpFamily::kV4);
  auto hello = net::ParseClientHello(WriteHello(profile, "gw", {"hw1", "h3"}).message);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->alpn, (std::vector<std::string>{"hw1", "h3"}));
}

TEST(ClientHelloWriter, RefusesBadOptions) {
  const Profile* profile = *FindProfile("chrome146", IpFamily::kV4);
  struct Case {
    const char* name;
    HelloOptions options;
  };
  const Case cases[] = {
      {"no profile", {nullptr, "gw", {"h3"}, {}}},
      {"no ALPN", {profile, "gw", {}, {}}},
      {"empty protocol", {profile, "gw", {""}, {}}},
      {"protocol of 256 bytes", {profile, "gw", {std::string(256, 'a')}, {}}},
      {"server name of 256 bytes", {profile, std::string(256, 'a'), {"h3"}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ClientHelloWriter::Create(c.options).has_value());
  }
}

// After a HelloRetryRequest: same random, same order, the one requested share, and the cookie
// at the end.
TEST(ClientHelloWriter, SecondHelloChangesOnlySharesAndCookie) {
  const Profile& profile = **FindProfile("chrome146", IpFamily::kV4);
  const Written first = WriteHello(profile);
  auto p256 = KeyShare::Generate(kGroupSecp256r1);
  const KeyShareEntryRef share{p256->group(), p256->share()};
  const Bytes cookie = {1, 2, 3, 4, 5};
  auto a = net::ParseClientHello(first.message);
  auto b = net::ParseClientHello(first.writer.Write({&share, 1}, cookie));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->random, b->random);
  std::vector<uint16_t> types = a->ExtensionTypes();
  types.push_back(ext::kCookie);
  EXPECT_EQ(b->ExtensionTypes(), types);
  ASSERT_EQ(b->key_shares.size(), 1u);
  EXPECT_EQ(b->key_shares[0].group, kGroupSecp256r1);
  EXPECT_EQ(b->Find(ext::kCookie)->body, (Bytes{0, 5, 1, 2, 3, 4, 5}));
  for (uint16_t t : a->ExtensionTypes()) {
    if (t == ext::kKeyShare) continue;
    EXPECT_EQ(a->Find(t)->body, b->Find(t)->body) << t;
  }
}

}  // namespace
}  // namespace hushway::quic
