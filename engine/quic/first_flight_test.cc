// Capture tests: the client dials a UDP socket that only listens, and the datagrams it really
// sent are taken apart with the keys anyone can derive from the destination connection id.
#include "engine/quic/first_flight.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/net/client_hello.h"
#include "engine/quic/flight_capture.h"
#include "engine/quic/key_share.h"
#include "engine/quic/transport_params.h"

namespace hushway::quic {
namespace {

using Bytes = std::vector<uint8_t>;

struct Captured {
  FirstFlight flight;
  net::ClientHello hello;
  TransportParams params;
};

std::vector<Bytes> Sent(const Profile& profile) {
  auto sent = CaptureFirstFlight(profile, "gw.hushway.test");
  EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error().text());
  return sent ? std::move(*sent) : std::vector<Bytes>{};
}

Captured Capture(const Profile& profile) {
  Captured c;
  auto flight = DecodeFirstFlight(Sent(profile));
  EXPECT_TRUE(flight.has_value()) << (flight ? "" : flight.error().text());
  if (!flight) return c;
  c.flight = std::move(*flight);
  auto hello = net::ParseClientHello(c.flight.client_hello);
  EXPECT_TRUE(hello.has_value()) << (hello ? "" : hello.error().text());
  if (!hello) return c;
  c.hello = std::move(*hello);
  const net::HelloExtension* tp = c.hello.Find(ext::kQuicTransportParameters);
  EXPECT_NE(tp, nullptr);
  if (tp == nullptr) return c;
  auto params = ParseTransportParams(tp->body);
  EXPECT_TRUE(params.has_value());
  if (params) c.params = std::move(*params);
  return c;
}

TEST(FirstFlight, EachProfileSendsItsShape) {
  for (const Profile& profile : AllProfiles()) {
    SCOPED_TRACE(std::string(profile.name) + " " + std::string(profile.version));
    const Captured c = Capture(profile);
    const bool is146 = profile.name == "chrome146";

    // Datagrams: one for chrome115, two for chrome146, each padded to the family's size.
    ASSERT_EQ(c.flight.datagram_sizes.size(), is146 ? 2u : 1u);
    for (std::size_t size : c.flight.datagram_sizes) EXPECT_EQ(size, profile.initial_datagram_size);
    EXPECT_EQ(c.flight.version, 1u);
    EXPECT_EQ(c.flight.dcid.size(), 8u);
    EXPECT_TRUE(c.flight.scid.empty());
    EXPECT_TRUE(c.flight.token.empty());

    // The hello.
    std::vector<uint16_t> sent = c.hello.ExtensionTypes(), want(profile.extensions.begin(),
                                                                profile.extensions.end());
    std::sort(sent.begin(), sent.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sent, want);
    EXPECT_EQ(c.hello.cipher_suites, (std::vector<uint16_t>{0x1301, 0x1302, 0x1303}));
    EXPECT_TRUE(c.hello.session_id.empty());
    EXPECT_EQ(c.hello.server_name, "gw.hushway.test");
    EXPECT_EQ(c.hello.supported_groups,
              std::vector<uint16_t>(profile.supported_groups.begin(), profile.supported_groups.end()));
    ASSERT_EQ(c.hello.key_shares.size(), is146 ? 2u : 1u);
    if (is146) {
      EXPECT_EQ(c.hello.key_shares[0].group, kGroupX25519MlKem768);
      EXPECT_EQ(c.hello.key_shares[0].key.size(), 1216u);
    }
    EXPECT_EQ(c.hello.key_shares.back().group, kGroupX25519);
    EXPECT_EQ(c.hello.key_shares.back().key.size(), 32u);
    EXPECT_EQ(c.hello.alpn, (std::vector<std::string>{"h3"}));
    EXPECT_EQ(c.hello.psk_key_exchange_modes, (Bytes{1}));
    EXPECT_EQ(c.hello.supported_versions, (std::vector<uint16_t>{0x0304}));
    EXPECT_EQ(c.hello.Find(ext::kCompressCertificate)->body, (Bytes{2, 0, 2}));
    const uint16_t alps = is146 ? ext::kApplicationSettings : ext::kApplicationSettingsOld;
    ASSERT_NE(c.hello.Find(alps), nullptr);
    EXPECT_EQ(c.hello.Find(alps)->body, (Bytes{0, 3, 2, 'h', '3'}));
    EXPECT_EQ(c.hello.Find(ext::kEncryptedClientHello) != nullptr, is146);
    EXPECT_EQ(c.hello.Find(0x0015), nullptr);  // never padding

    // The transport parameters and their values.
    const std::map<uint64_t, uint64_t> integers = {
        {tp::kMaxIdleTimeout, 30000},
        {tp::kMaxUdpPayloadSize, 1472},
        {tp::kInitialMaxData, 15728640},
        {tp::kInitialMaxStreamDataBidiLocal, 6291456},
        {tp::kInitialMaxStreamDataBidiRemote, 6291456},
        {tp::kInitialMaxStreamDataUni, 6291456},
        {tp::kInitialMaxStreamsBidi, 100},
        {tp::kInitialMaxStreamsUni, 103},
        {tp::kMaxDatagramFrameSize, 65536}};
    for (const auto& [id, value] : integers) EXPECT_EQ(c.params.Integer(id), value) << id;
    ASSERT_NE(c.params.Find(tp::kInitialSourceConnectionId), nullptr);
    EXPECT_TRUE(c.params.Find(tp::kInitialSourceConnectionId)->value.empty());
    EXPECT_EQ(c.params.Find(tp::kGoogleQuicVersion) != nullptr, !is146);
    const uint64_t vi_id = is146 ? kVersionInformation : kVersionInformationDraft;
    ASSERT_NE(c.params.Find(vi_id), nullptr);
    EXPECT_EQ(ParseVersionInfo(c.params.Find(vi_id)->value)->chosen, 1u);
    const auto ids = c.params.Ids();
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(), IsGreaseParam), 1);
    EXPECT_EQ(ids.size(), integers.size() + 3 + (is146 ? 0 : 1));

    // JA4 as a checker would compute it from the reassembled hello.
    const net::Ja4 ja4 = net::ComputeJa4(c.hello, net::HelloTransport::kQuic);
    EXPECT_EQ(ja4.fingerprint.substr(0, 10), is146 ? "q13d0311h3" : "q13d0310h3") << ja4.fingerprint;
  }
}

TEST(FirstFlight, TwoConnectionsDifferInOrderButNotInJa4) {
  for (std::string_view name : {"chrome115", "chrome146"}) {
    SCOPED_TRACE(name);
    const Profile& profile = **FindProfile(name, IpFamily::kV4);
    const Captured a = Capture(profile);
    const Captured b = Capture(profile);
    EXPECT_NE(a.hello.ExtensionTypes(), b.hello.ExtensionTypes());
    EXPECT_NE(a.params.Ids(), b.params.Ids());
    EXPECT_NE(a.flight.dcid, b.flight.dcid);
    EXPECT_EQ(net::ComputeJa4(a.hello, net::HelloTransport::kQuic).fingerprint,
              net::ComputeJa4(b.hello, net::HelloTransport::kQuic).fingerprint);
  }
}

TEST(FirstFlight, RefusesWhatIsNotAClientInitial) {
  const Profile& profile = **FindProfile("chrome146", IpFamily::kV4);
  const std::vector<Bytes> real = Sent(profile);
  ASSERT_EQ(real.size(), 2u);  // the hello's two datagrams
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
  };
  const auto changed = [&](std::size_t datagram, std::size_t at, uint8_t x) {
    std::vector<Bytes> d = real;
    d[datagram][at] ^= x;
    return d;
  };
  const Case cases[] = {
      {"only the first half of the hello", {real[0]}},
      {"a short header", changed(0, 0, 0x80)},
      {"a Handshake packet", changed(0, 0, 0x20)},
      {"version 2", changed(0, 4, 0x02)},
      {"another connection id", changed(1, 6, 0x01)},
      {"a flipped payload bit", changed(0, 200, 0x01)},
      {"cut short", {Bytes(real[0].begin(), real[0].begin() + 100)}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeFirstFlight(c.datagrams).has_value());
  }
}

}  // namespace
}  // namespace hushway::quic
