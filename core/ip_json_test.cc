#include <gtest/gtest.h>

#include "core/error.h"
#include "core/ip.h"
#include "core/json.h"

namespace hushway::core {
namespace {

TEST(IPAddr, ParsesAndFormatsBothFamilies) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: does not parse
  } cases[] = {
      {"10.8.0.1", "10.8.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"fd00::1", "fd00::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"FE80::A", "fe80::a"},
      {"::", "::"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1.2.3", nullptr},
      {"1.2.3.256", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = IPAddr::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(ip.has_value());
    } else {
      ASSERT_TRUE(ip.has_value());
      EXPECT_EQ(ip->ToString(), c.out);
    }
  }
}

TEST(IPAddr, FourByteFormEqualsSixteenByteForm) {
  EXPECT_EQ(IPAddr::V4({192, 0, 2, 1}), *IPAddr::Parse("::ffff:192.0.2.1"));
  EXPECT_TRUE(IPAddr::Parse("::ffff:192.0.2.1")->Is4());
  EXPECT_FALSE(IPAddr::Parse("::1")->Is4());
}

TEST(IPNet, ParseMasksTheAddress) {
  EXPECT_EQ(IPNet::Parse("10.1.2.3/8")->ToString(), "10.0.0.0/8");
  EXPECT_EQ(IPNet::Parse("fe80::1/10")->ToString(), "fe80::/10");
  EXPECT_EQ(IPNet::Parse("192.168.0.0/16")->ToString(), "192.168.0.0/16");
  EXPECT_FALSE(IPNet::Parse("10.0.0.0/33"));
  EXPECT_FALSE(IPNet::Parse("10.0.0.0"));
  EXPECT_FALSE(IPNet::Parse("10.0.0.0/x"));
}

TEST(PrefixLength, CountsOnesOrGivesZeroForHoles) {
  const struct {
    const char* mask;
    int want;
  } cases[] = {
      {"255.0.0.0", 8},     {"255.255.255.255", 32},   {"255.240.0.0", 12},
      {"0.0.0.0", 0},       {"255.0.255.0", 0},        {"ffff:ffff:ffff:ffff::", 64},
      {"ffff:fe00::", 23},  {"ffff:0:ffff::", 0},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    const IPAddr m = *IPAddr::Parse(c.mask);
    EXPECT_EQ(m.Is4() ? PrefixLength(m.V4Bytes()) : PrefixLength(m.Bytes16()), c.want);
  }
}

TEST(Json, ReadsKeysWithoutRegardToCaseAndRejectsWrongTypes) {
  auto doc = json::Parse(R"({"Enabled":true,"ALPN":["h3"],"idle_SEC":30,"x":null,"s":1})");
  ASSERT_TRUE(doc);
  bool enabled = false;
  std::vector<std::string> alpn;
  std::int64_t idle = 0;
  std::string x = "kept", s;
  EXPECT_TRUE(json::Read(*doc, "enabled", enabled));
  EXPECT_TRUE(json::Read(*doc, "alpn", alpn));
  EXPECT_TRUE(json::Read(*doc, "idle_sec", idle));
  EXPECT_TRUE(json::Read(*doc, "x", x));
  EXPECT_TRUE(json::Read(*doc, "missing", x));
  EXPECT_EQ(enabled, true);
  EXPECT_EQ(alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(idle, 30);
  EXPECT_EQ(x, "kept");
  auto bad = json::Read(*doc, "s", s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "json: value of \"s\" is number, want string");
}

// Replies of outside services: a byte sequence that is not UTF-8 becomes U+FFFD, one for each
// byte that cannot start or continue a character; UTF-8 itself stays as it is.
TEST(Json, ParseLenientReplacesWhatIsNotUtf8) {
  const std::string kRep = "\xef\xbf\xbd";
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92"},
      {"a Latin-1 byte", "Z\xfcrich", "Z" + kRep + "rich"},
      {"a lone continuation byte", "a\x80" "b", "a" + kRep + "b"},
      {"a cut sequence", "a\xe2\x82", "a" + kRep + kRep},
      {"an overlong form", "\xc0\xaf", kRep + kRep},
      {"a surrogate", "\xed\xa0\x80", kRep + kRep + kRep},
      {"past U+10FFFF", "\xf4\x90\x80\x80", kRep + kRep + kRep + kRep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = json::ParseLenient("{\"s\":\"" + c.in + "\"}");
    ASSERT_TRUE(doc.has_value());
    std::string s;
    ASSERT_TRUE(json::Read(*doc, "s", s).has_value());
    EXPECT_EQ(s, c.want);
  }
  EXPECT_FALSE(json::Parse("{\"s\":\"Z\xfcrich\"}").has_value()) << "Parse itself stays strict";
  EXPECT_FALSE(json::ParseLenient("{\"s\":").has_value());
}

TEST(Json, WritesFixedKeyOrderAndSortedMapsWithoutWhiteSpace) {
  json::OrderedJson rec;
  rec["state"] = "connected";
  rec["assignedIp"] = "10.8.0.2";
  rec["m"] = std::map<std::string, int>{{"b", 2}, {"a", 1}};
  EXPECT_EQ(json::Dump(rec), R"({"state":"connected","assignedIp":"10.8.0.2","m":{"a":1,"b":2}})");
  EXPECT_EQ(json::Dump(json::Json("bad\xff")), "\"bad\xEF\xBF\xBD\"");
  EXPECT_EQ(json::Dump(json::Json("a\nb")), R"("a\nb")");
}

TEST(Error, WrapPrefixesTheTextAndKeepsTheKind) {
  Error inner("i/o timeout", ErrorKind::kTimeout);
  Error outer = Error::Wrap("auth init: ", inner);
  EXPECT_EQ(outer.text(), "auth init: i/o timeout");
  EXPECT_TRUE(outer.Is(ErrorKind::kTimeout));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "i/o timeout");
  EXPECT_FALSE(Error("x").Is(ErrorKind::kTimeout));
}

}  // namespace
}  // namespace hushway::core
