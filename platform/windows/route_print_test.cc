#include "platform/windows/route_print.h"

#include <gtest/gtest.h>

namespace hushway::platform::windows {
namespace {

// What route.exe prints on a laptop with Wi-Fi, before the tunnel: header, interface list,
// the IPv4 table with its persistent routes.
constexpr const char* kLaptop =
    "===========================================================================\r\n"
    "Interface List\r\n"
    " 12...a4 c3 f0 85 ab 10 ......Intel(R) Wi-Fi 6 AX201 160MHz\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "===========================================================================\r\n"
    "\r\n"
    "IPv4 Route Table\r\n"
    "===========================================================================\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     35\r\n"
    "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\r\n"
    "      192.168.1.0    255.255.255.0         On-link      192.168.1.23    291\r\n"
    "===========================================================================\r\n"
    "Persistent Routes:\r\n"
    "  Network Address          Netmask  Gateway Address  Metric\r\n"
    "          0.0.0.0          0.0.0.0      10.99.0.1  Default\r\n"
    "===========================================================================\r\n";

TEST(RoutePrint, DefaultGatewayV4) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> want;
  };
  const std::string header =
      "Network Destination        Netmask          Gateway       Interface  Metric\n";
  const Case cases[] = {
      {"laptop", kLaptop, "192.168.1.1"},
      {"lowest metric wins",
       header +
           "0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.9 35\n0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.5 25\n",
       "192.168.1.1"},
      {"first of equal metrics",
       header +
           "0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.9 25\n0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.5 25\n",
       "10.0.0.1"},
      // A default route straight on a link (a tunnel of another product) has no gateway.
      {"on-link default skipped",
       header + "0.0.0.0 0.0.0.0 On-link 10.8.0.5 5\n0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.5 50\n",
       "192.168.1.1"},
      {"tunnel half routes are not defaults",
       header + "0.0.0.0 128.0.0.0 On-link 10.8.0.5 1\n128.0.0.0 128.0.0.0 On-link 10.8.0.5 1\n",
       std::nullopt},
      {"no default route", header + "127.0.0.0 255.0.0.0 On-link 127.0.0.1 331\n", std::nullopt},
      {"persistent default without a metric", header + "0.0.0.0 0.0.0.0 10.99.0.1 Default\n",
       std::nullopt},
      {"empty output", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultGatewayV4(c.output), c.want);
  }
}

TEST(RoutePrint, DefaultGatewayV6) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<GatewayV6> want;
  };
  const std::string active =
      "IPv6 Route Table\r\n"
      "===========================================================================\r\n"
      "Active Routes:\r\n"
      " If Metric Network Destination      Gateway\r\n";
  const std::string persistent =
      "===========================================================================\r\n"
      "Persistent Routes:\r\n"
      " If Metric Network Destination      Gateway\r\n"
      "  0 4294967295 ::/0                     fe80::99\r\n";
  const Case cases[] = {
      {"one default",
       active +
           " 12    281 ::/0                     fe80::1\r\n"
           "  1    331 ::1/128                  On-link\r\n" +
           persistent,
       GatewayV6{"fe80::1", "12"}},
      {"lowest metric wins", active + " 12    281 ::/0 fe80::1\r\n 7     25 ::/0 fe80::a:b\r\n",
       GatewayV6{"fe80::a:b", "7"}},
      {"first of equal metrics", active + " 12    25 ::/0 fe80::1\r\n 7     25 ::/0 fe80::2\r\n",
       GatewayV6{"fe80::1", "12"}},
      {"on-link default skipped", active + " 30     5 ::/0 On-link\r\n", std::nullopt},
      {"only a persistent default", active + persistent, std::nullopt},
      {"tunnel half routes are not defaults", active + " 30 5 ::/1 On-link\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultGatewayV6(c.output), c.want);
  }
}

TEST(RoutePrint, HasHostRouteV4) {
  struct Case {
    const char* name;
    std::string output;
    bool want;
  };
  const std::string header =
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
  const std::string host =
      "     198.51.100.7  255.255.255.255      192.168.1.1    192.168.1.23     26\r\n";
  const Case cases[] = {
      {"in place", header + host, true},
      {"laptop without it", kLaptop, false},
      {"through another gateway",
       header + "     198.51.100.7  255.255.255.255      10.0.0.1    10.0.0.9     26\r\n", false},
      {"another server",
       header + "     198.51.100.77  255.255.255.255      192.168.1.1    192.168.1.23     26\r\n",
       false},
      {"a wider mask",
       header + "     198.51.100.7  255.255.255.254  192.168.1.1  192.168.1.23  26\r\n", false},
      {"only persistent",
       header + "Persistent Routes:\r\n"
                "  Network Address          Netmask  Gateway Address  Metric\r\n"
                "     198.51.100.7  255.255.255.255      192.168.1.1       1\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasHostRouteV4(c.output, *core::IPAddr::Parse("198.51.100.7"), "192.168.1.1"),
              c.want);
  }
}

TEST(RoutePrint, HasHostRouteV6) {
  struct Case {
    const char* name;
    const char* server;
    std::string output;
    bool want;
  };
  const std::string active =
      "IPv6 Route Table\r\n"
      "===========================================================================\r\n"
      "Active Routes:\r\n"
      " If Metric Network Destination      Gateway\r\n"
      " 12    281 ::/0                     fe80::1\r\n";
  const GatewayV6 gw{"fe80::1", "12"};
  const Case cases[] = {
      {"in place", "2001:db8::7", active + " 12     26 2001:db8::7/128          fe80::1\r\n", true},
      // A destination longer than its column has its gateway on a line of its own.
      {"gateway on the next line", "2001:db8:1234:5678:9abc:def0:1234:5678",
       active + " 12     26 2001:db8:1234:5678:9abc:def0:1234:5678/128\r\n"
                "                                    fe80::1\r\n",
       true},
      {"printed in another spelling", "2001:db8::7",
       active + " 12     26 2001:0db8:0:0::7/128          FE80::1\r\n", true},
      {"absent", "2001:db8::7", active, false},
      {"on another interface", "2001:db8::7",
       active + "  9     26 2001:db8::7/128          fe80::1\r\n", false},
      {"through another next hop", "2001:db8::7",
       active + " 12     26 2001:db8::7/128          fe80::2\r\n", false},
      {"a wrapped line's gateway belongs to it alone", "2001:db8::7",
       active + " 12     26 2001:db8:1234:5678:9abc:def0:1234:5678/128\r\n"
                "                                    fe80::1\r\n"
                " 12     26 2001:db8::7/64\r\n",
       false},
      {"only persistent", "2001:db8::7",
       active + "Persistent Routes:\r\n"
                " 12     26 2001:db8::7/128          fe80::1\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasHostRouteV6(c.output, *core::IPAddr::Parse(c.server), gw), c.want);
  }
}

}  // namespace
}  // namespace hushway::platform::windows
