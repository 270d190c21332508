#include "engine/net/socket_addr.h"

#include <gtest/gtest.h>

#include "engine/net/resolve.h"

namespace hushway::net {
namespace {

TEST(SplitHostPort, AcceptsNamesLiteralsAndBracketedV6) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: fails
    const char* port;
  } cases[] = {
      {"vpn.example.com:443", "vpn.example.com", "443"},
      {"10.0.0.1:8443", "10.0.0.1", "8443"},
      {"[2001:db8::1]:443", "2001:db8::1", "443"},
      {"vpn.example.com", nullptr, nullptr},
      {"2001:db8::1", nullptr, nullptr},
      {"[2001:db8::1:443", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    if (c.host == nullptr) {
      EXPECT_FALSE(hp);
      continue;
    }
    ASSERT_TRUE(hp);
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(SocketAddr, RoundTripsBothFamilies) {
  EXPECT_EQ(SocketAddr::Parse("10.0.0.1:443")->ToString(), "10.0.0.1:443");
  EXPECT_EQ(SocketAddr::Parse("[::1]:8443")->ToString(), "[::1]:8443");
  EXPECT_FALSE(SocketAddr::Parse("10.0.0.1:65536"));
  EXPECT_FALSE(SocketAddr::Parse("host:443"));
}

TEST(Resolve, LiteralsNeedNoLookup) {
  for (const char* literal : {"192.0.2.7", "2001:db8::1"}) {
    auto got = Resolve(literal, std::chrono::seconds(1));
    ASSERT_TRUE(got) << literal;
    EXPECT_EQ(*got, std::vector{*core::IPAddr::Parse(literal)});
  }
  auto local = Resolve("localhost", std::chrono::seconds(5));
  ASSERT_TRUE(local) << local.error().text();
}

}  // namespace
}  // namespace hushway::net
