#include "app/network_identity.h"

#include <gtest/gtest.h>

#include <regex>

namespace hushway::app {
namespace {

core::IPAddr A(const char* s) { return *core::IPAddr::Parse(s); }

TEST(NetworkIdentity, TheDefaultGatewayIsTheLowestMetricRouteWithItsNeighboursHardware) {
  const std::vector<Neighbour> neighbours = {
      {A("192.168.1.1"), 2, {0xaa, 0xbb, 0xcc, 0x00, 0x00, 0x01}},  // same address, other link
      {A("192.168.1.1"), 3, {0x02, 0x00, 0x5e, 0x10, 0x20, 0x0f}},
      {A("10.0.0.1"), 4, {}},  // not resolved yet
  };
  struct Case {
    const char* name;
    std::vector<GatewayRoute> routes;
    std::optional<LinkGateway> want;
  } cases[] = {
      {"no default route", {}, std::nullopt},
      {"one route, its neighbour on its link",
       {{A("192.168.1.1"), 3, 100}},
       LinkGateway{"192.168.1.1", "02:00:5e:10:20:0f"}},
      {"the lower metric wins",
       {{A("10.0.0.1"), 4, 600}, {A("192.168.1.1"), 3, 100}},
       LinkGateway{"192.168.1.1", "02:00:5e:10:20:0f"}},
      {"first on ties, and an unresolved neighbour gives no hardware",
       {{A("10.0.0.1"), 4, 100}, {A("192.168.1.1"), 3, 100}},
       LinkGateway{"10.0.0.1", ""}},
      {"no neighbour entry on the route's link",
       {{A("192.168.1.1"), 9, 0}},
       LinkGateway{"192.168.1.1", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultGatewayOf(c.routes, neighbours), c.want);
  }
}

TEST(NetworkIdentity, NamesWiFiByItsNameAndWiredLinksByTheirGatewayWithoutSayingWhich) {
  using core::json::OrderedJson;
  const OrderedJson cafe = {{"connected", true}, {"ssid", "Cafe Libre"}};
  const OrderedJson home = {{"connected", true}, {"ssid", "home"}};
  const OrderedJson off = {{"connected", false}, {"secured", false}};
  const OrderedJson nameless = {{"connected", true}};
  const LinkGateway office{"192.168.1.1", "02:00:5e:10:20:0f"};
  const LinkGateway other{"192.168.1.1", "02:00:5e:10:20:10"};  // same address, other router

  const std::string wifi = NetworkIdentity(cafe, office);
  EXPECT_TRUE(std::regex_match(wifi, std::regex("wifi-[0-9a-f]{32}"))) << wifi;
  EXPECT_EQ(wifi.find("Cafe"), std::string::npos);
  EXPECT_EQ(NetworkIdentity(cafe, std::nullopt), wifi) << "the Wi-Fi name alone names it";
  EXPECT_NE(NetworkIdentity(home, office), wifi);

  const std::string wired = NetworkIdentity(off, office);
  EXPECT_TRUE(std::regex_match(wired, std::regex("wired-[0-9a-f]{32}"))) << wired;
  EXPECT_EQ(NetworkIdentity(nameless, office), wired);
  EXPECT_EQ(NetworkIdentity(nullptr, office), wired);
  EXPECT_NE(NetworkIdentity(off, other), wired);

  EXPECT_EQ(NetworkIdentity(off, std::nullopt), "");
  EXPECT_EQ(NetworkIdentity(nullptr, LinkGateway{"", ""}), "");
}

}  // namespace
}  // namespace hushway::app
