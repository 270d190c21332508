#include "app/catalogue.h"

#include <algorithm>
#include <future>
#include <thread>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/net/tcp_conn.h"

namespace hushway::app {
namespace {

TEST(Catalogue, SplitsHostListsAndWritesProbeAddresses) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"", {}},
      {" , ", {}},
      {" a.example , ,\tb.example ", {"a.example", "b.example"}},
      {"a,a", {"a", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitHosts(c.in), c.out);
  }
  EXPECT_EQ(probeAddress("gw.example"), "gw.example:443");
  EXPECT_EQ(probeAddress("203.0.113.7"), "203.0.113.7:443");
  EXPECT_EQ(probeAddress("2001:db8::1"), "[2001:db8::1]:443");
  EXPECT_EQ(probeAddress("gw.example:8443"), "[gw.example:8443]:443");  // fails to dial, as meant
}

TEST(Catalogue, DecodesServerListsAndRefusesBrokenOnes) {
  const std::string good =
      R"({"version":3,"updated":"2025-01-01","servers":[)"
      R"({"code":"de-fra","city":"Frankfurt","country":"Germany","host":"fra.example","port":443},)"
      R"({"Code":"us","HOST":"us.example","extra":true}]})";
  auto list = decodeServerList(good);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (ServerInfo{"de-fra", "Frankfurt", "Germany", "fra.example", 443}));
  EXPECT_EQ((*list)[1], (ServerInfo{"us", "", "", "us.example", 0}));
  EXPECT_EQ(core::json::Dump(ToJson((*list)[1])),
            R"({"code":"us","city":"","country":"","host":"us.example","port":0})");

  // A city name in another encoding keeps the list, with one replaced character.
  auto stray = decodeServerList(
      "{\"servers\":[{\"code\":\"ch\",\"city\":\"Z\xfcrich\",\"host\":\"zrh.example\"}]}");
  ASSERT_TRUE(stray.has_value());
  ASSERT_EQ(stray->size(), 1u);
  EXPECT_EQ((*stray)[0], (ServerInfo{"ch", "Z\xef\xbf\xbdrich", "", "zrh.example", 0}));

  auto empty = decodeServerList(R"({"servers":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  for (const char* broken : {"", "<html>", R"({"servers":)", R"({"servers":null})", "{}",
                             R"({"servers":{}})", R"({"servers":[{"port":"443"}]})",
                             R"({"servers":[7]})", R"({"version":"3","servers":[]})", "[]"}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(decodeServerList(broken).has_value());
  }
}

// Sends each probe address to a loopback address of the test's choosing, and records it.
// Probes of PickBest may outlive the call, so the dial shares its state rather than borrow it.
class Routes {
 public:
  void Add(const std::string& probe, std::string target) { state_->routes[probe] = std::move(target); }
  ProbeDial Dial() {
    return [state = state_](const std::string& address, core::Duration timeout) -> core::Status {
      {
        std::lock_guard lock(state->mu);
        state->dialled.push_back(address);
      }
      auto it = state->routes.find(address);
      if (it == state->routes.end()) return core::Fail("no route to " + address);
      return dialProbe(it->second, timeout);
    };
  }
  std::vector<std::string> Dialled() {
    std::lock_guard lock(state_->mu);
    return state_->dialled;
  }

 private:
  struct State {
    std::map<std::string, std::string> routes;  // set before the first dial
    std::mutex mu;
    std::vector<std::string> dialled;  // guarded by mu
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Loopback {
  // An address that accepts, and one that refuses (a listener's port after it closed).
  Loopback() {
    open = *net::TcpListener::Listen("127.0.0.1:0");
    auto gone = *net::TcpListener::Listen("127.0.0.1:0");
    closed = gone->LocalAddr().ToString();
  }
  std::unique_ptr<net::TcpListener> open;
  std::string closed;
};

TEST(ProbeServers, TimesOpenPortsAndMarksTheOthers) {
  Loopback lo;
  Routes routes;
  routes.Add("up.example:443", lo.open->LocalAddr().ToString());
  routes.Add("down.example:443", lo.closed);
  routes.Add("[::1]:443", lo.closed);
  auto times = ProbeServers(" up.example ,down.example,, ::1,nowhere.example", routes.Dial());
  ASSERT_EQ(times.size(), 4u);
  EXPECT_GE(times["up.example"], 0);
  EXPECT_LT(times["up.example"], 3000);
  EXPECT_EQ(times["down.example"], -1);
  EXPECT_EQ(times["::1"], -1);
  EXPECT_EQ(times["nowhere.example"], -1);
  EXPECT_EQ(routes.Dialled().size(), 4u);

  EXPECT_TRUE(ProbeServers(" , ", routes.Dial()).empty());
  EXPECT_EQ(routes.Dialled().size(), 4u);
}

TEST(PickBest, FirstHostToConnectWins) {
  Loopback lo;
  Routes routes;
  routes.Add("fast.example:443", lo.open->LocalAddr().ToString());
  routes.Add("dead.example:443", lo.closed);

  EXPECT_EQ(PickBest("", routes.Dial()), "");
  EXPECT_EQ(PickBest(" , ", routes.Dial()), "");
  EXPECT_TRUE(routes.Dialled().empty());

  EXPECT_EQ(PickBest("dead.example, fast.example", routes.Dial()), "fast.example");
  // Nobody answers: the first host of the cleaned list.
  EXPECT_EQ(PickBest(" ,dead.example,nowhere.example", routes.Dial()), "dead.example");
}

TEST(PickBest, AnswersWithoutWaitingForSlowerProbes) {
  Loopback lo;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The first host hangs until the test lets it go; the second connects at once.
  const std::string open = lo.open->LocalAddr().ToString();
  ProbeDial dial = [open, released](const std::string& address, core::Duration timeout) -> core::Status {
    if (address == "hang.example:443") {
      released.wait();
      return core::Fail("timed out");
    }
    return dialProbe(open, timeout);
  };
  EXPECT_EQ(PickBest("hang.example,ok.example", dial), "ok.example");
  release.set_value();
}

// A catalogue of thousands of hosts must not start thousands of probes: the system runs out
// of threads and the page's call never answers. Both calls probe every host (PickBest until
// one connects), never more than kProbesAtOnce at a time.
TEST(Probes, AtMostABoundedNumberRunAtOnce) {
  struct Counter {
    std::mutex mu;
    int running = 0, most = 0, calls = 0;  // guarded by mu
  };
  const auto counted = [](std::shared_ptr<Counter> c, std::string winner) -> ProbeDial {
    return [c, winner](const std::string& address, core::Duration) -> core::Status {
      {
        std::lock_guard lock(c->mu);
        c->most = std::max(c->most, ++c->running);
        ++c->calls;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(c->mu);
      --c->running;
      if (address == winner) return {};
      return core::Fail("refused");
    };
  };
  std::string hosts;
  constexpr int kHosts = 600;
  for (int i = 0; i < kHosts; ++i) hosts += fmt::format("h{}.example,", i);

  auto probed = std::make_shared<Counter>();
  const auto times = ProbeServers(hosts, counted(probed, "h7.example:443"));
  EXPECT_EQ(times.size(), static_cast<std::size_t>(kHosts));
  EXPECT_GE(times.at("h7.example"), 0);
  EXPECT_EQ(times.at("h8.example"), -1);
  EXPECT_EQ(probed->calls, kHosts);
  EXPECT_LE(probed->most, static_cast<int>(kProbesAtOnce));

  auto picked = std::make_shared<Counter>();
  EXPECT_EQ(PickBest(hosts, counted(picked, "h599.example:443")), "h599.example");
  std::lock_guard lock(picked->mu);
  EXPECT_LE(picked->most, static_cast<int>(kProbesAtOnce));
}

}  // namespace
}  // namespace hushway::app
