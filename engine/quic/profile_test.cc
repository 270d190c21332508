#include "engine/quic/profile.h"

#include <gtest/gtest.h>

#include <set>

namespace hushway::quic {
namespace {

TEST(Profile, FindsEachNameForEachFamily) {
  struct Case {
    std::string_view name;
    IpFamily family;
    std::string_view version;
    std::size_t datagram;
  };
  const Case cases[] = {
      {"chrome115", IpFamily::kV4, "115", 1250},
      {"chrome115", IpFamily::kV6, "115_ip6", 1230},
      {"chrome146", IpFamily::kV4, "146", 1250},
      {"chrome146", IpFamily::kV6, "146_ip6", 1230},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.version));
    auto p = FindProfile(c.name, c.family);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ((*p)->version, c.version);
    EXPECT_EQ((*p)->initial_datagram_size, c.datagram);
    auto same = FindClientProfile("Chrome", c.version);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*same, *p);
  }
}

TEST(Profile, RejectsUnknownNames) {
  for (std::string_view name : {"", "firefox", "chrome", "Chrome146", "chrome147"}) {
    SCOPED_TRACE(name);
    auto p = FindProfile(name, IpFamily::kV4);
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().text().find("unknown client profile"), std::string::npos);
  }
  EXPECT_FALSE(FindClientProfile("Chrome", "147").has_value());
  EXPECT_FALSE(FindClientProfile("Firefox", "146").has_value());
}

// The IPv4 and IPv6 variants of a browser differ only in the datagram size.
TEST(Profile, FamiliesShareEverythingButTheDatagramSize) {
  for (std::string_view name : {"chrome115", "chrome146"}) {
    SCOPED_TRACE(name);
    const Profile& v4 = **FindProfile(name, IpFamily::kV4);
    const Profile& v6 = **FindProfile(name, IpFamily::kV6);
    EXPECT_EQ(v4.extensions.data(), v6.extensions.data());
    EXPECT_EQ(v4.transport_params.data(), v6.transport_params.data());
    EXPECT_EQ(v4.key_share_groups.data(), v6.key_share_groups.data());
    EXPECT_GT(v4.initial_datagram_size, v6.initial_datagram_size);
  }
}

TEST(Profile, KeySharesAreOfferedGroups) {
  for (const Profile& p : AllProfiles()) {
    SCOPED_TRACE(p.version);
    std::set<uint16_t> groups(p.supported_groups.begin(), p.supported_groups.end());
    for (uint16_t g : p.key_share_groups) EXPECT_TRUE(groups.contains(g)) << g;
  }
}

}  // namespace
}  // namespace hushway::quic
