#include "engine/dns_policy.h"

#include <gtest/gtest.h>

namespace hushway::engine {
namespace {

core::IPAddr ip(const char* t) { return *core::IPAddr::Parse(t); }

TEST(DnsPolicy, ResolverPrecedence) {
  Profile withFiltered;
  withFiltered.DNS.Filtered = {" 192.0.2.10 ", "nonsense"};
  Profile without;
  without.DNS.Filtered = {"nonsense"};
  const std::vector pushed = {ip("10.8.0.1")};
  const std::vector override = {ip("203.0.113.9")};
  const struct {
    bool blockAds;
    const Profile* profile;
    std::vector<core::IPAddr> override;
    std::vector<core::IPAddr> want;
    std::string adBlock;
  } cases[] = {
      {true, &withFiltered, override, {ip("192.0.2.10")}, "on"},
      {true, &without, override, override, "unavailable"},
      {true, &without, {}, pushed, "unavailable"},
      {false, &withFiltered, override, override, ""},
      {false, &withFiltered, {}, pushed, ""},
  };
  for (const auto& c : cases) {
    const DNSChoice got = chooseDNS({c.blockAds, c.override}, pushed, *c.profile);
    EXPECT_EQ(got.resolvers, c.want);
    EXPECT_EQ(got.adBlock, c.adBlock);
    EXPECT_EQ(got.pushed, pushed);
  }
  // The valid filtered addresses are kept for a later switch, whatever was chosen.
  EXPECT_EQ(chooseDNS({false, {}}, pushed, withFiltered).filtered,
            std::vector{ip("192.0.2.10")});
}

TEST(DnsPolicy, SameIPsComparesInOrder) {
  EXPECT_TRUE(sameIPs({}, {}));
  EXPECT_TRUE(sameIPs({ip("192.0.2.1")}, {ip("::ffff:192.0.2.1")}));
  EXPECT_FALSE(sameIPs({ip("192.0.2.1"), ip("192.0.2.2")}, {ip("192.0.2.2"), ip("192.0.2.1")}));
  EXPECT_FALSE(sameIPs({ip("192.0.2.1")}, {}));
}

}  // namespace
}  // namespace hushway::engine
