#include "engine/quic/transport_params.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace hushway::quic {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(TransportParams, ParsesWellFormedParameters) {
  const Bytes wire = {
      0x01, 0x02, 0x67, 0x10,              // max_idle_timeout 10000
      0x0f, 0x00,                          // initial_source_connection_id, empty
      0x20, 0x04, 0x80, 0x01, 0x00, 0x00,  // max_datagram_frame_size 65536
      0x40, 0x1b, 0x00,                    // GREASE id 27 in a two-byte varint, empty
      0x11, 0x08, 0, 0, 0, 1, 0x1a, 0x2a, 0x3a, 0x4a,  // version_information
  };
  auto p = ParseTransportParams(wire);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->Ids(), (std::vector<uint64_t>{0x01, 0x0f, 0x20, 27, 0x11}));
  EXPECT_EQ(p->Integer(tp::kMaxIdleTimeout), 10000u);
  EXPECT_EQ(p->Integer(tp::kMaxDatagramFrameSize), 65536u);
  EXPECT_FALSE(p->Integer(tp::kInitialMaxData).has_value());
  auto v = ParseVersionInfo(p->Find(kVersionInformation)->value);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->chosen, 1u);
  EXPECT_EQ(v->available, (std::vector<uint32_t>{0x1a2a3a4a}));
}

TEST(TransportParams, RejectsMalformedInput) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  const Case cases[] = {
      {"truncated id", {0x40}},
      {"no length", {0x01}},
      {"value past the end", {0x01, 0x04, 0x01}},
      {"length varint truncated", {0x01, 0x80, 0x00}},
      {"repeated id", {0x04, 0x01, 0x01, 0x04, 0x01, 0x02}},
      {"integer with trailing byte", {0x04, 0x02, 0x01, 0x02}},
      {"integer truncated inside value", {0x04, 0x01, 0x40}},
      {"empty integer", {0x04, 0x00}},
      {"connection id of 21 bytes", [] {
         Bytes b = {0x0f, 21};
         b.resize(2 + 21, 0xaa);
         return b;
       }()},
      {"reset token of 15 bytes", [] {
         Bytes b = {0x02, 15};
         b.resize(2 + 15, 0x11);
         return b;
       }()},
      {"max_udp_payload_size below 1200", {0x03, 0x02, 0x44, 0xaf}},
      {"ack_delay_exponent above 20", {0x0a, 0x01, 21}},
      {"max_ack_delay of 2^14", {0x0b, 0x04, 0x80, 0x00, 0x40, 0x00}},
      {"active_connection_id_limit of 1", {0x0e, 0x01, 0x01}},
      {"disable_active_migration with a value", {0x0c, 0x01, 0x00}},
      {"version_information of 6 bytes", {0x11, 0x06, 0, 0, 0, 1, 0, 0}},
      {"version_information choosing 0", {0x11, 0x04, 0, 0, 0, 0}},
      {"google_quic_version of 3 bytes", {0x80, 0x00, 0x47, 0x52, 0x03, 0, 0, 1}},
      {"preferred_address too short", {0x0d, 0x02, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseTransportParams(c.wire);
    EXPECT_FALSE(p.has_value());
    if (!p) {
      EXPECT_EQ(p.error().text().rfind("transport parameters: ", 0), 0u);
    }
  }
}

// Every prefix of a valid encoding either parses to fewer parameters or fails; none reads past
// its end (the sanitizer builds would catch that).
TEST(TransportParams, TruncatedEncodingsNeverParseAsTheWhole) {
  const Profile& profile = **FindProfile("chrome146", IpFamily::kV4);
  const Bytes wire = EncodeClientTransportParams(profile, 30000);
  const auto whole = ParseTransportParams(wire);
  ASSERT_TRUE(whole.has_value());
  for (std::size_t n = 0; n < wire.size(); ++n) {
    auto p = ParseTransportParams(std::span(wire).first(n));
    if (p) {
      EXPECT_LT(p->entries.size(), whole->entries.size()) << n;
    }
  }
}

struct Expected {
  std::map<uint64_t, uint64_t> integers;
  std::optional<uint64_t> version_info_id;
  bool google_version;
};

Expected ExpectedFor(std::string_view name, uint64_t idle) {
  Expected e;
  e.integers = {{tp::kMaxIdleTimeout, idle},
                {tp::kMaxUdpPayloadSize, 1472},
                {tp::kInitialMaxData, 15728640},
                {tp::kInitialMaxStreamDataBidiLocal, 6291456},
                {tp::kInitialMaxStreamDataBidiRemote, 6291456},
                {tp::kInitialMaxStreamDataUni, 6291456},
                {tp::kInitialMaxStreamsBidi, 100},
                {tp::kInitialMaxStreamsUni, 103},
                {tp::kMaxDatagramFrameSize, 65536}};
  e.google_version = name == "chrome115";
  e.version_info_id = name == "chrome115" ? kVersionInformationDraft : kVersionInformation;
  return e;
}

TEST(TransportParams, ClientParametersFollowTheProfile) {
  for (const Profile& profile : AllProfiles()) {
    SCOPED_TRACE(profile.version);
    const Expected want = ExpectedFor(profile.name, 12345);
    auto p = ParseTransportParams(EncodeClientTransportParams(profile, 12345));
    ASSERT_TRUE(p.has_value()) << p.error().text();

    std::set<uint64_t> ids;
    int grease = 0;
    for (const TransportParam& e : p->entries) {
      ids.insert(e.id);
      if (IsGreaseParam(e.id)) {
        ++grease;
        EXPECT_LE(e.value.size(), 15u);
      }
    }
    EXPECT_EQ(grease, 1);
    for (const auto& [id, value] : want.integers) EXPECT_EQ(p->Integer(id), value) << id;

    const TransportParam* scid = p->Find(tp::kInitialSourceConnectionId);
    ASSERT_NE(scid, nullptr);
    EXPECT_TRUE(scid->value.empty());

    const TransportParam* google = p->Find(tp::kGoogleQuicVersion);
    EXPECT_EQ(google != nullptr, want.google_version);
    if (google) {
      EXPECT_EQ(google->value, (Bytes{0, 0, 0, 1}));
    }

    const TransportParam* vi = p->Find(*want.version_info_id);
    ASSERT_NE(vi, nullptr);
    auto info = ParseVersionInfo(vi->value);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->chosen, kQuicVersion1);
    ASSERT_EQ(info->available.size(), 2u);
    const int v1 = std::count(info->available.begin(), info->available.end(), kQuicVersion1);
    EXPECT_EQ(v1, 1);
    for (uint32_t v : info->available) {
      if (v != kQuicVersion1) {
        EXPECT_TRUE(IsReservedVersion(v)) << std::hex << v;
      }
    }

    // Nothing else: 9 integers, the empty connection id, GREASE, version info, Google's version.
    EXPECT_EQ(p->entries.size(), 9u + 1 + 1 + 1 + (want.google_version ? 1 : 0));
    constexpr uint64_t kMinAckDelayIds[] = {0xff02de1a, 0xff04de1b};
    for (uint64_t absent : {tp::kMaxAckDelay, tp::kAckDelayExponent, tp::kActiveConnectionIdLimit,
                            tp::kDisableActiveMigration, tp::kGreaseQuicBit, kMinAckDelayIds[0],
                            kMinAckDelayIds[1]}) {
      EXPECT_FALSE(ids.contains(absent)) << absent;
    }
  }
}

TEST(TransportParams, OrderAndRandomPartsChangePerConnection) {
  const Profile& profile = **FindProfile("chrome115", IpFamily::kV6);
  std::set<std::vector<uint64_t>> orders;
  std::set<uint64_t> grease_ids;
  std::set<std::vector<uint32_t>> versions;
  for (int i = 0; i < 8; ++i) {
    auto p = ParseTransportParams(EncodeClientTransportParams(profile, 30000));
    ASSERT_TRUE(p.has_value());
    orders.insert(p->Ids());
    for (uint64_t id : p->Ids()) {
      if (IsGreaseParam(id)) grease_ids.insert(id);
    }
    versions.insert(ParseVersionInfo(p->Find(kVersionInformationDraft)->value)->available);
  }
  // Each of these could repeat by chance, but not across eight connections.
  EXPECT_GT(orders.size(), 1u);
  EXPECT_GT(grease_ids.size(), 1u);
  EXPECT_GT(versions.size(), 1u);
}

TEST(TransportParams, NamesKnownAndGreaseIds) {
  EXPECT_EQ(TransportParamName(0x20), "max_datagram_frame_size");
  EXPECT_EQ(TransportParamName(31 * 5 + 27), "GREASE");
  EXPECT_EQ(TransportParamName(0x1234), "0x1234");
  EXPECT_TRUE(IsReservedVersion(0x0a1a2a3a));
  EXPECT_FALSE(IsReservedVersion(0x00000001));
}

}  // namespace
}  // namespace hushway::quic
