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

// Stands in for the path proof: a TCP connection to a loopback address of the test's choosing
// per host, recorded. Probes of PickBest may outlive the call, so the probe shares its state
// rather than borrow it.
class Routes {
 public:
  void Add(const std::string& host, std::string target) {
    state_->routes[host] = std::move(target);
  }
  PathProbe Probe() {
    return [state = state_](const std::string& host, core::Duration limit,
                            net::AttemptStop&) -> core::Status {
      {
        std::lock_guard lock(state->mu);
        state->probed.push_back(host);
      }
      auto it = state->routes.find(host);
      if (it == state->routes.end()) return core::Fail("no route to " + host);
      auto conn = net::DialTCP(it->second, limit);
      if (!conn) return std::unexpected(conn.error());
      return {};
    };
  }
  std::vector<std::string> Probed() {
    std::lock_guard lock(state_->mu);
    return state_->probed;
  }

 private:
  struct State {
    std::map<std::string, std::string> routes;  // set before the first probe
    std::mutex mu;
    std::vector<std::string> probed;  // guarded by mu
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

TEST(ProbeServers, TimesProvedPathsAndMarksTheOthers) {
  Loopback lo;
  Routes routes;
  routes.Add("up.example", lo.open->LocalAddr().ToString());
  routes.Add("down.example", lo.closed);
  routes.Add("::1", lo.closed);
  auto times = ProbeServers(" up.example ,down.example,, ::1,nowhere.example", routes.Probe());
  ASSERT_EQ(times.size(), 4u);
  EXPECT_GE(times["up.example"], 0);
  EXPECT_LT(times["up.example"], 3000);
  EXPECT_EQ(times["down.example"], -1);
  EXPECT_EQ(times["::1"], -1);
  EXPECT_EQ(times["nowhere.example"], -1);
  EXPECT_EQ(routes.Probed().size(), 4u);

  EXPECT_TRUE(ProbeServers(" , ", routes.Probe()).empty());
  EXPECT_EQ(routes.Probed().size(), 4u);
}

TEST(PickBest, FirstHostWhosePathStandsWins) {
  Loopback lo;
  Routes routes;
  routes.Add("fast.example", lo.open->LocalAddr().ToString());
  routes.Add("dead.example", lo.closed);

  EXPECT_EQ(PickBest("", routes.Probe()), "");
  EXPECT_EQ(PickBest(" , ", routes.Probe()), "");
  EXPECT_TRUE(routes.Probed().empty());

  EXPECT_EQ(PickBest("dead.example, fast.example", routes.Probe()), "fast.example");
  // Nobody answers: the first host of the cleaned list.
  EXPECT_EQ(PickBest(" ,dead.example,nowhere.example", routes.Probe()), "dead.example");
}

// A host that hangs holds the race back by the stagger only: the next one starts 250 ms after
// it, wins, and the hung one is told to stop.
TEST(PickBest, AHungHostDelaysTheNextByTheStaggerAndIsStoppedWhenItLoses) {
  Loopback lo;
  const std::string open = lo.open->LocalAddr().ToString();
  struct Seen {
    std::mutex mu;
    std::map<std::string, std::chrono::steady_clock::time_point> started;  // guarded by mu
    std::promise<void> hungStopped;
  };
  auto seen = std::make_shared<Seen>();
  PathProbe probe = [open, seen](const std::string& host, core::Duration limit,
                                 net::AttemptStop& stop) -> core::Status {
    {
      std::lock_guard lock(seen->mu);
      seen->started[host] = std::chrono::steady_clock::now();
    }
    if (host == "hang.example") {
      std::promise<void> stopped;
      auto wait = stopped.get_future();
      net::AttemptStop::Hook hook(stop, [&stopped] { stopped.set_value(); });
      wait.wait_for(limit);
      seen->hungStopped.set_value();
      return core::Fail("stopped");
    }
    auto conn = net::DialTCP(open, limit);
    if (!conn) return std::unexpected(conn.error());
    return {};
  };
  auto stopped = seen->hungStopped.get_future();
  EXPECT_EQ(PickBest("hang.example,ok.example", probe), "ok.example");
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(2)), std::future_status::ready)
      << "the losing probe was not stopped";
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->started.size(), 2u);
  EXPECT_GE(seen->started["ok.example"] - seen->started["hang.example"],
            net::kAttemptStagger - std::chrono::milliseconds(10));
}

// A catalogue of thousands of hosts must not start thousands of probes: the system runs out
// of threads and the page's call never answers. ProbeServers probes every host, never more
// than kProbesAtOnce at a time; PickBest starts the next host at once when one fails, so a
// list of failing hosts is worked through quickly, one at a time.
TEST(Probes, AtMostABoundedNumberRunAtOnce) {
  struct Counter {
    std::mutex mu;
    int running = 0, most = 0, calls = 0;  // guarded by mu
  };
  const auto counted = [](std::shared_ptr<Counter> c, std::string winner,
                          std::chrono::milliseconds takes) -> PathProbe {
    return [c, winner, takes](const std::string& host, core::Duration,
                              net::AttemptStop&) -> core::Status {
      {
        std::lock_guard lock(c->mu);
        c->most = std::max(c->most, ++c->running);
        ++c->calls;
      }
      std::this_thread::sleep_for(takes);
      std::lock_guard lock(c->mu);
      --c->running;
      if (host == winner) return {};
      return core::Fail("refused");
    };
  };
  std::string hosts;
  constexpr int kHosts = 600;
  for (int i = 0; i < kHosts; ++i) hosts += fmt::format("h{}.example,", i);

  auto probed = std::make_shared<Counter>();
  const auto times =
      ProbeServers(hosts, counted(probed, "h7.example", std::chrono::milliseconds(20)));
  EXPECT_EQ(times.size(), static_cast<std::size_t>(kHosts));
  EXPECT_GE(times.at("h7.example"), 0);
  EXPECT_EQ(times.at("h8.example"), -1);
  EXPECT_EQ(probed->calls, kHosts);
  EXPECT_LE(probed->most, static_cast<int>(kProbesAtOnce));

  auto picked = std::make_shared<Counter>();
  EXPECT_EQ(PickBest(hosts, counted(picked, "h599.example", std::chrono::milliseconds(0))),
            "h599.example");
  std::lock_guard lock(picked->mu);
  EXPECT_EQ(picked->calls, kHosts);
  EXPECT_LE(picked->most, static_cast<int>(kProbesAtOnce));
}

}  // namespace
}  // namespace hushway::app
