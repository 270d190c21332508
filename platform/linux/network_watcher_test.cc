// The network watcher: netlink datagrams built by hand for the parser, the dispatch rules with
// a recording listener, and the real sources in a namespace lab and on a private bus.
#include "platform/linux/network_watcher.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/linux/netlink_message.h"
#include "platform/linux/rtnetlink.h"
#include "platform/linux/tun_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/private_bus.h"
#include "tests/support/recording_listener.h"

namespace hushway::platform {
namespace {

using testing::RecordingListener;

using namespace std::chrono_literals;

// The interface name stays the same whatever the index, so tests tell link messages apart by type
// and index alone.
std::vector<std::uint8_t> LinkMsg(std::uint16_t type, int index, std::uint32_t seq = 0) {
  nl::MessageBuilder b(type, 0);
  ifinfomsg ifi{};
  ifi.ifi_index = index;
  b.AddFixed(ifi);
  b.AddAttrString(IFLA_IFNAME, "wlan0");
  return b.Finish(seq);
}

std::vector<std::uint8_t> AddrMsg(std::uint16_t type, int index, const char* addr) {
  nl::MessageBuilder b(type, 0);
  ifaddrmsg ifa{};
  ifa.ifa_index = static_cast<std::uint32_t>(index);
  if (addr != nullptr) {
    const auto ip = *core::IPAddr::Parse(addr);
    ifa.ifa_family = ip.Is4() ? AF_INET : AF_INET6;
    ifa.ifa_prefixlen = ip.Is4() ? 24 : 64;
    b.AddFixed(ifa);
    b.AddAttrAddr(IFA_LOCAL, ip);
  } else {
    b.AddFixed(ifa);  // a removal may carry no attributes
  }
  return b.Finish(0);
}

// A well-formed message of a type the parser has to skip, to show that it neither reports it nor
// stops at it.
std::vector<std::uint8_t> RouteMsg() {
  nl::RouteSpec r{*core::IPNet::Parse("10.0.0.0/8"), std::nullopt, 3, 0};
  return nl::BuildRouteRequest(RTM_NEWROUTE, 0, r, 0);
}

// Lays messages end to end, as the kernel may pack them into one datagram. Netlink wants each
// message to begin on a four-byte boundary and nothing is padded here, so the parts themselves
// must end on one.
std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ParseNetEvents, ReportsLinksAndAddressesOfBothFamiliesOnly) {
  // The header still states the full length after the cut. Message header and ifinfomsg take 32
  // bytes and stay whole, so the eight missing bytes come out of the name attribute and the stated
  // length is what gives the damage away.
  const auto truncated = [] {
    auto m = LinkMsg(RTM_NEWLINK, 4);
    m.resize(m.size() - 8);
    return m;
  }();
  const auto headerOnly = [] {
    nl::MessageBuilder b(RTM_NEWADDR, 0);  // shorter than its family header
    return b.Finish(0);
  }();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::vector<NetEvent> want;
  } cases[] = {
      {"new link", LinkMsg(RTM_NEWLINK, 7), {{7, "interface"}}},
      {"removed link", LinkMsg(RTM_DELLINK, 9), {{9, "interface"}}},
      {"new IPv4 address", AddrMsg(RTM_NEWADDR, 3, "192.0.2.5"), {{3, "address"}}},
      {"new IPv6 address", AddrMsg(RTM_NEWADDR, 5, "2001:db8::5"), {{5, "address"}}},
      {"removed address without attributes", AddrMsg(RTM_DELADDR, 6, nullptr), {{6, "address"}}},
      {"route change", RouteMsg(), {}},
      {"several in one datagram",
       Join({LinkMsg(RTM_NEWLINK, 2), RouteMsg(), AddrMsg(RTM_DELADDR, 8, "192.0.2.9")}),
       {{2, "interface"}, {8, "address"}}},
      {"length past the end", truncated, {}},
      {"message shorter than its family header", headerOnly, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole vectors are compared: an extra event, a missing one or a different order fails the
    // case. The joined datagram must give 2 before 8, with nothing for the route between them.
    EXPECT_EQ(ParseNetEvents(c.datagram), c.want);
  }
}

// The sources of one lab namespace, dispatching through a NetworkWatch of the test's own.
struct NamespaceWatch {
  std::shared_ptr<RecordingListener> listener;
  engine::NetworkWatch watch{nullptr};
  std::mutex mu;
  std::vector<NetEvent> raw;  // guarded by mu: everything the kernel reported
  // Declared last so that it is destroyed first: its thread has ended before the listener, watch,
  // mutex and vector that the callback uses go away, also when an assertion leaves the test early.
  std::unique_ptr<NetworkSources> sources;
};

// Follows two address changes through the real sources, one on the tunnel device and one on the
// lab's other interface, and compares what the callback saw with what the listener got.
TEST(NetworkSources, AddressOutsideReachesTheEngineButTheTunnelDoesNot) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  testing::NetnsLab lab("nw");
  ASSERT_TRUE(lab.ok());
  std::unique_ptr<engine::Device> tun;
  int tunIndex = 0, outsideIndex = 0;
  NamespaceWatch w;
  // A netlink socket belongs to the network namespace it was opened in, so the device, the lookup
  // and the sources are all made inside the client's.
  testing::NetnsLab::RunIn(lab.client(), [&] {
    auto dev = newPlatformDevice("Hushway", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error().text();
    tun = std::move(*dev);
    // On this platform the LUID serves as the kernel's interface index, which is why it can be
    // given to AddAddress below.
    tunIndex = static_cast<int>(dynamic_cast<engine::luidProvider&>(*tun).LUID());
    auto rtnl = Rtnl::Open();
    ASSERT_TRUE(rtnl.has_value());
    auto c0 = rtnl->LinkByName("c0");
    ASSERT_TRUE(c0.has_value() && c0->has_value());
    outsideIndex = (*c0)->index;
    w.listener = std::make_shared<RecordingListener>(static_cast<std::uint64_t>(tunIndex));
    // The listener is in place before the sources start, so an early notification already finds
    // it.
    w.watch.Watch(w.listener);
    // The bus address leads nowhere on purpose: the resume source drops out and the netlink ones
    // are left to report.
    w.sources = NetworkSources::Start(
        [&w](std::uint64_t index, const std::string& reason) {
          {
            // Recorded before it is passed on, so once the listener has an event, `raw` holds it
            // too. The lock ends before Notify, which keeps the listener's code from running under
            // `mu`.
            std::lock_guard lock(w.mu);
            w.raw.push_back({index, reason});
          }
          w.watch.Notify(index, reason);
        },
        {.busAddress = "unix:path=/nonexistent/hushway-bus"});
  });
  ASSERT_TRUE(w.sources->links());
  ASSERT_TRUE(w.sources->addresses());

  // The router's kind of change on the tunnel device first, then a new address outside.
  testing::NetnsLab::RunIn(lab.client(), [&] {
    auto rtnl = Rtnl::Open();
    ASSERT_TRUE(rtnl.has_value());
    // This order gives the check below its meaning: once the later, outside address has come
    // through, a report about the tunnel would have come through as well.
    ASSERT_TRUE(rtnl->AddAddress(tunIndex, *core::IPNet::Parse("10.77.0.2/32")).has_value());
    ASSERT_TRUE(rtnl->AddAddress(outsideIndex, *core::IPNet::Parse("192.168.77.9/24")).has_value());
  });
  ASSERT_TRUE(w.listener->Await("address"));
  {
    std::lock_guard lock(w.mu);
    // Matches index and reason together, so an "interface" event for the same index does not count
    // as seen.
    const auto seen = [&](std::uint64_t index) {
      return std::find(w.raw.begin(), w.raw.end(), NetEvent{index, "address"}) != w.raw.end();
    };
    // An adapter this process made is known by its name before any engine owns it.
    EXPECT_FALSE(seen(static_cast<std::uint64_t>(tunIndex)));
    EXPECT_TRUE(seen(static_cast<std::uint64_t>(outsideIndex)));
  }
  const auto reasons = w.listener->Reasons();
  // Counts "address" alone, since link messages may add "interface" entries. Two addresses were
  // added and one may arrive.
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "address"), 1);
  // Stopped before the device closes, so its removal is no longer reported. The lock on `mu` has
  // been released by now; holding it here could block the thread this waits for.
  w.sources.reset();
  if (tun) (void)tun->Close();
}

// Plays logind on a private bus and sends wake, sleep, wake; the two wakes must give two "resume"
// notifications and the sleep none.
TEST(NetworkSources, ResumeFromSleepOnlyAfterWaking) {
  testing::PrivateBus bus("netwatch");
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  // A bare connection has to get its address and be marked as a bus client before sd_bus_start.
  sd_bus* logind = nullptr;
  ASSERT_GE(sd_bus_new(&logind), 0);
  ASSERT_GE(sd_bus_set_address(logind, bus.address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(logind, 1), 0);
  ASSERT_GE(sd_bus_start(logind), 0);
  // D-Bus ties a well-known name to the connection that owns it, so signals sent from here count
  // as logind's.
  ASSERT_GE(sd_bus_request_name(logind, "org.freedesktop.login1", 0), 0);

  auto listener = std::make_shared<RecordingListener>();
  engine::NetworkWatch watch(nullptr);
  watch.Watch(listener);
  // Signals are not kept for later subscribers: the match must exist before the first one is
  // emitted.
  auto sources = NetworkSources::Start(
      [&](std::uint64_t index, const std::string& reason) { watch.Notify(index, reason); },
      {.busAddress = bus.address()});
  ASSERT_TRUE(sources->resume());

  const auto sleepSignal = [&](int starting) {
    // sd-bus takes a "b" argument as an int: 1 announces sleep, 0 says the system has woken.
    ASSERT_GE(
        sd_bus_emit_signal(logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", "b", starting),
        0);
    // No event loop serves this connection, so the queued signal is pushed out by hand.
    ASSERT_GE(sd_bus_flush(logind), 0);
  };
  // Waking alone, then a whole sleep: going to sleep must add nothing.
  sleepSignal(0);
  ASSERT_TRUE(listener->Await("resume", 1));
  sleepSignal(1);
  sleepSignal(0);
  ASSERT_TRUE(listener->Await("resume", 2));
  // Ends the thread first, so that no late delivery can change the list compared next.
  sources.reset();
  EXPECT_EQ(listener->Reasons(), (std::vector<std::string>{"resume", "resume"}));
  sd_bus_flush_close_unref(logind);
}

TEST(NetworkSources, ALostRegistrationIsLoggedAndTheOthersStay) {
  // Capturing begins before Start, which is where a source that cannot be set up is logged.
  testing::LogCapture log;
  auto sources = NetworkSources::Start([](std::uint64_t, const std::string&) {},
                                       {.busAddress = "unix:path=/nonexistent/hushway-bus"});
  EXPECT_TRUE(sources->links());
  EXPECT_TRUE(sources->addresses());
  EXPECT_FALSE(sources->resume());
  sources.reset();
  EXPECT_TRUE(log.Contains("netwatch: resume notifications unavailable (")) << log.Text();
  EXPECT_FALSE(log.Contains("netwatch: interface notifications unavailable"));
}

}  // namespace
}  // namespace hushway::platform
