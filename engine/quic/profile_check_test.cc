// The profile check on first flights the client really sends, and on flights that differ from
// their profile in one respect at a time.
#include "engine/quic/profile_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/quic/flight_capture.h"

namespace hushway::quic {
namespace {

const std::vector<std::string> kH3 = {"h3"};

FirstFlight Flight(const Profile& profile, const std::string& name = "gw.hushway.test") {
  auto sent = CaptureFirstFlight(profile, name);
  EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error().text());
  if (!sent) return {};
  auto flight = DecodeFirstFlight(*sent);
  EXPECT_TRUE(flight.has_value());
  return flight ? *flight : FirstFlight{};
}

bool Says(const std::vector<std::string>& mismatches, std::string_view part) {
  for (const std::string& m : mismatches) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(ProfileCheck, EveryProfilesFlightMatchesIt) {
  for (const Profile& profile : AllProfiles()) {
    SCOPED_TRACE(std::string(profile.version));
    EXPECT_EQ(FirstFlightMismatches(Flight(profile), profile, "gw.hushway.test", kH3),
              std::vector<std::string>{});
    // An IP literal is not sent as the server name.
    EXPECT_EQ(FirstFlightMismatches(Flight(profile, "192.0.2.1"), profile, "192.0.2.1", kH3),
              std::vector<std::string>{});
  }
}

TEST(ProfileCheck, EachDifferenceIsNamed) {
  const Profile& p115 = **FindProfile("chrome115", IpFamily::kV4);
  const Profile& p146 = **FindProfile("chrome146", IpFamily::kV4);
  const Profile& p146v6 = **FindProfile("chrome146", IpFamily::kV6);
  const FirstFlight f146 = Flight(p146);
  struct Case {
    const char* name;
    std::function<void(FirstFlight&)> change;
    const Profile* against;
    std::string server_name;
    std::vector<std::string> alpn;
    std::vector<std::string> says;
  };
  const auto same = [](FirstFlight&) {};
  const Case cases[] = {
      {"the other browser version",
       same,
       &p115,
       "gw.hushway.test",
       kH3,
       {"extensions (as a set)", "supported_groups", "key_share groups",
        "transport parameters: sent ids"}},
      {"the other family's datagram size",
       same,
       &p146v6,
       "gw.hushway.test",
       kH3,
       {"datagram 1: 1250 bytes, not 1230", "datagram 2: 1250 bytes, not 1230"}},
      {"another server name",
       same,
       &p146,
       "other.test",
       kH3,
       {"server_name: sent \"gw.hushway.test\", not \"other.test\""}},
      {"another ALPN",
       same,
       &p146,
       "gw.hushway.test",
       {"h3", "h3-29"},
       {"ALPN: sent h3, not h3, h3-29"}},
      {"a longer connection id",
       [](FirstFlight& f) { f.dcid.resize(12); },
       &p146,
       "gw.hushway.test",
       kH3,
       {"a 12-byte destination connection id"}},
      {"a token",
       [](FirstFlight& f) {
         f.token = {1, 2, 3};
       },
       &p146,
       "gw.hushway.test",
       kH3,
       {"a token of 3 bytes"}},
      {"a hello cut short",
       [](FirstFlight& f) { f.client_hello.resize(100); },
       &p146,
       "gw.hushway.test",
       kH3,
       {"the ClientHello does not parse"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirstFlight f = f146;
    c.change(f);
    const auto m = FirstFlightMismatches(f, *c.against, c.server_name, c.alpn);
    for (const std::string& part : c.says)
      EXPECT_TRUE(Says(m, part)) << part << "\n" << ::testing::PrintToString(m);
    EXPECT_EQ(m.size(), c.says.size()) << ::testing::PrintToString(m);
  }
}

}  // namespace
}  // namespace hushway::quic
