#include <gtest/gtest.h>

#include <sstream>

#include "platform/linux/kill_switch.h"

namespace hushway::platform {
namespace {

core::IPAddr A(const char* s) { return *core::IPAddr::Parse(s); }

// The rule lines of one chain, in order, without the chain's type line.
std::vector<std::string> ChainRules(const std::string& ruleset, const std::string& chain) {
  std::istringstream in(ruleset);
  std::vector<std::string> out;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(' ');
    line = start == std::string::npos ? "" : line.substr(start);
    if (line == "chain " + chain + " {") {
      inside = true;
    } else if (inside && line == "}") {
      break;
    } else if (inside && line.rfind("type ", 0) != 0) {
      out.push_back(line);
    }
  }
  return out;
}

TEST(KillSwitchRuleset, OutputChainKeepsTheFilterPrecedence) {
  const KillSwitchPolicy p{"tun7", true, 4321, {}};
  const std::vector<std::string> want = {
      "meta mark 0x48570001 ct mark set meta mark accept",
      "oifname \"tun7\" accept",
      "meta l4proto { tcp, udp } th dport 53 drop",
      "oifname \"lo\" accept",
      "ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
      "255.255.255.255 } accept",
      "ip6 daddr { fe80::/10, fc00::/7, ff00::/8 } accept",
      "ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept",
      "ip6 saddr fe80::/10 ip6 daddr { ff02::1:2, ff05::1:3 } udp sport 546 udp dport 547 accept",
      "icmpv6 type nd-router-solicit icmpv6 code 0 ip6 daddr ff02::2 accept",
      "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } icmpv6 code 0 accept",
  };
  const std::string text = KillSwitchRuleset(p);
  EXPECT_EQ(ChainRules(text, "output"), want);
  EXPECT_NE(text.find("type filter hook output priority filter; policy drop;"), std::string::npos);
  EXPECT_NE(text.find("type filter hook input priority filter; policy drop;"), std::string::npos);
}

TEST(KillSwitchRuleset, InputChainMirrorsTheOutputChain) {
  const KillSwitchPolicy p{"tun7", true, 4321, {}};
  const std::vector<std::string> want = {
      "ct mark 0x48570001 accept",
      "iifname \"tun7\" accept",
      "meta l4proto { tcp, udp } th sport 53 drop",
      "iifname \"lo\" accept",
      "ip saddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
      "255.255.255.255 } accept",
      "ip6 saddr { fe80::/10, fc00::/7, ff00::/8 } accept",
      "udp sport 67 udp dport 68 accept",
      "ip6 saddr fe80::/10 ip6 daddr fe80::/10 udp sport 547 udp dport 546 accept",
      "icmpv6 type nd-router-advert icmpv6 code 0 ip6 saddr fe80::/10 accept",
      "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } icmpv6 code 0 accept",
      "icmpv6 type nd-redirect icmpv6 code 0 ip6 saddr fe80::/10 accept",
  };
  EXPECT_EQ(ChainRules(KillSwitchRuleset(p), "input"), want);
}

// DNS leaves only through the tunnel (its interface rule comes before the DNS drop) and to
// the local stubs over loopback: no rule lets it out to a resolver on another link, with or
// without the local-network exception, which comes after the drop.
TEST(KillSwitchRuleset, DnsPassesOnlyThroughTheTunnelAndToTheLocalStubs) {
  struct Case {
    const char* name;
    KillSwitchPolicy policy;
  };
  const Case cases[] = {
      {"no LAN, no stubs", {"tun3", false, 1, {}}},
      {"LAN", {"tun3", true, 1, {}}},
      {"LAN and a stub", {"tun3", true, 1, {A("127.0.0.53")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* chain : {"output", "input"}) {
      SCOPED_TRACE(chain);
      const bool out = std::string_view(chain) == "output";
      const auto rules = ChainRules(KillSwitchRuleset(c.policy), chain);
      const auto at = [&](std::string_view start) {
        for (std::size_t i = 0; i < rules.size(); ++i) {
          if (rules[i].rfind(start, 0) == 0) return static_cast<int>(i);
        }
        return -1;
      };
      const int tunnel = at(out ? "oifname \"tun3\" accept" : "iifname \"tun3\" accept");
      const int drop = at(out ? "meta l4proto { tcp, udp } th dport 53 drop"
                              : "meta l4proto { tcp, udp } th sport 53 drop");
      ASSERT_GE(tunnel, 0);
      ASSERT_GT(drop, tunnel);
      for (int i = 0; i < drop; ++i) {
        if (rules[i].find(" 53 accept") == std::string::npos) continue;
        EXPECT_EQ(rules[i].rfind(out ? "oifname \"lo\" " : "iifname \"lo\" ", 0), 0u) << rules[i];
      }
      EXPECT_EQ(at(out ? "ip daddr { 10.0.0.0/8" : "ip saddr { 10.0.0.0/8") > drop,
                c.policy.allowLAN);
    }
  }
}

TEST(KillSwitchRuleset, LocalStubsPassOverLoopbackBeforeTheDnsDrop) {
  const KillSwitchPolicy p{"tun7", false, 1, {A("127.0.0.53"), A("127.0.0.54")}};
  const auto out = ChainRules(KillSwitchRuleset(p), "output");
  const auto in = ChainRules(KillSwitchRuleset(p), "input");
  const std::vector<std::string> wantOut = {
      "oifname \"lo\" ip daddr 127.0.0.53 meta l4proto { tcp, udp } th dport 53 accept",
      "oifname \"lo\" ip daddr 127.0.0.54 meta l4proto { tcp, udp } th dport 53 accept",
      "meta l4proto { tcp, udp } th dport 53 drop",
  };
  const std::vector<std::string> wantIn = {
      "iifname \"lo\" ip saddr 127.0.0.53 meta l4proto { tcp, udp } th sport 53 accept",
      "iifname \"lo\" ip saddr 127.0.0.54 meta l4proto { tcp, udp } th sport 53 accept",
      "meta l4proto { tcp, udp } th sport 53 drop",
  };
  EXPECT_EQ(std::vector<std::string>(out.begin() + 2, out.begin() + 5), wantOut);
  EXPECT_EQ(std::vector<std::string>(in.begin() + 2, in.begin() + 5), wantIn);
}

TEST(KillSwitchRuleset, CommentNamesTheOwner) {
  const std::string text = KillSwitchRuleset({"tun3", false, 98765, {}});
  EXPECT_EQ(KillSwitchOwner(text), 98765);
  // nft prints the comment with a tab in front; the owner is read back from that form too.
  EXPECT_EQ(KillSwitchOwner("table inet hushway {\n\tcomment \"Hushway kill switch, pid 12\"\n"),
            12);
  const char* no_owner[] = {"", "table inet hushway {\n}\n",
                            "comment \"Hushway kill switch, pid \"",
                            "comment \"Hushway kill switch, pid -4\""};
  for (const char* listing : no_owner)
    EXPECT_FALSE(KillSwitchOwner(listing).has_value()) << listing;
}

}  // namespace
}  // namespace hushway::platform
