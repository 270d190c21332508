// A development gateway for whole-session tests: a throwaway CA trusted for the process, a
// certificate for "gw.test", users, a profile and pushed headers, and an engine wired to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dialer.h"
#include "engine/engine.h"
#include "tests/session/echo_service.h"
#include "tests/support/engine_peer.h"
#include "tests/support/netns.h"
#include "tests/support/snapshot_recorder.h"
#include "tests/support/tls_peer.h"
#include "tools/gateway/gateway.h"
#include "tools/gateway/responder.h"
#include "tools/gateway/tun_side.h"

namespace hushway::testing {

inline constexpr const char* kLabKey = "K3yForTheSessionLabGateway000000";
inline constexpr const char* kLabUsers = "ann:s3cret\nold:pw:Your account has expired\n";

class GatewayLab {
 public:
  GatewayLab();
  ~GatewayLab();

  // Settings to change before Start.
  gateway::Options& options() { return options_; }
  // Starts on `packets` (the built-in responder when null). False when it cannot listen.
  bool Start(gateway::PacketSide* packets = nullptr);
  void Stop();
  std::string Address() const { return gw_->Address(); }
  gateway::Gateway& gateway() { return *gw_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The CA the gateway's certificate comes from, which the process trusts while the lab runs.
  const testsupport::TestCA& ca() const { return ca_; }

 private:
  testsupport::TestCA ca_;
  std::unique_ptr<testsupport::ScopedTrust> trust_;
  std::filesystem::path dir_;
  gateway::Options options_;
  gateway::Responder responder_;
  std::unique_ptr<gateway::Gateway> gw_;
};

// A door a step of the session waits at while the test holds it closed.
class Gate {
 public:
  void Hold(bool closed) {
    std::lock_guard lock(mu_);
    closed_ = closed;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !closed_; });
    --held_;
  }
  // True once `n` passes wait at the closed gate at the same time.
  bool AwaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return held_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  int held_ = 0;         // guarded by mu_
};

// The real dialer behind a gate.
class GateDialer final : public engine::Dialer {
 public:
  explicit GateDialer(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  core::Result<std::unique_ptr<net::Conn>> Dial(const std::string& address,
                                                const std::string& sni) override {
    gate_->Pass();
    return real_.Dial(address, sni);
  }

 private:
  std::shared_ptr<Gate> gate_;
  engine::anyConnectDialer real_{engine::Config{}, engine::DialLimits{std::chrono::seconds(3),
                                                                      std::chrono::seconds(3)}};
};

// Collects every published snapshot; waits for a state.
class SnapshotLog : public SnapshotRecorder {
 public:
  using SnapshotRecorder::Count;
  using SnapshotRecorder::WaitFor;
  // The first snapshot from index `from` on with `state`, within `limit`.
  std::optional<engine::Snapshot> WaitFor(const std::string& state, std::size_t from = 0,
                                          core::Duration limit = std::chrono::seconds(10));
  std::size_t Count(const std::string& state);
  // The first "connected" after the first "reconnecting" from index `from` on: stats ticks
  // publish "connected" too, so one before the drop proves nothing.
  std::optional<engine::Snapshot> Reconnected(std::size_t from,
                                              core::Duration limit = std::chrono::seconds(10));
};

// An application that sends around the tunnel: UDP datagrams at a steady rate from a socket
// bound to the client's physical interface, to a public-range host outside, until stopped.
// Only the kill switch stands between such a socket and the outside.
class BoundProbe {
 public:
  // Starts sending from inside namespace `ns`, `perSecond` datagrams a second.
  BoundProbe(const std::string& ns, int perSecond);
  ~BoundProbe();
  BoundProbe(const BoundProbe&) = delete;
  BoundProbe& operator=(const BoundProbe&) = delete;

  // Datagrams handed to the system so far (refused ones included).
  std::uint64_t Sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// The gateway's public address in the namespace lab.
inline constexpr const char* kLabGateway = "198.18.0.1";

// Whole sessions as root in the namespace lab: the gateway above on a TUN device in the gateway
// namespace at kLabGateway, and an engine with the real adapter and router for the client
// namespace, dialling through a gate the test may close. The destructor disconnects and stops
// both before the namespaces go.
struct NetnsSessionLab {
  // `tag` keeps the namespaces of different labs in one process apart.
  explicit NetnsSessionLab(const std::string& tag);
  ~NetnsSessionLab();
  NetnsSessionLab(const NetnsSessionLab&) = delete;
  NetnsSessionLab& operator=(const NetnsSessionLab&) = delete;

  // Starts the gateway with gw.options() as they are now and makes the engine. False when the
  // gateway cannot start.
  bool Start();
  // Stops the gateway (every stream of it ends) and starts it again on the same address.
  void StopGateway() { gw.Stop(); }
  bool RestartGateway();
  // The gateway offers the QUIC datagram path (its profile enables UDP and it serves QUIC on
  // UDP 443 of its public address). Before Start.
  void OfferUdp();
  // Logs in as "ann" from the client namespace, with the transport choice `proto`.
  core::Status Connect(const std::string& proto = "tcp");
  void Disconnect();
  void InClient(const std::function<void()>& fn) const { NetnsLab::RunIn(ns.client(), fn); }
  // Output of `cmd` run in namespace `name` (the lab's own tools: ip, nft); errors dropped.
  static std::string InNs(const std::string& name, const std::string& cmd);
  // Counts, on the far side of the client's veth, every packet for the outside networks of
  // both families, except those for the second gateway host (198.51.100.10).
  void WatchLeaks();
  // Packets counted since WatchLeaks; -1 when the watch is missing.
  int Leaked();
  // The packet counts of the counters in a listing of nft rules, in order.
  static std::vector<int> PacketCounts(const std::string& rules);
  // UDP, TCP, ICMP and DNS to outside hosts of both families, sent from the client straight
  // out of its physical interface, around the tunnel. Waits for no answer.
  void TryToLeak();

  NetnsLab ns;
  GatewayLab gw;
  std::unique_ptr<gateway::TunSide> side;  // the gateway's packet side; outlives its gateway
  SnapshotLog log;
  std::shared_ptr<Gate> dialGate = std::make_shared<Gate>();  // every dial of the engine
  std::unique_ptr<engine::Engine> eng;  // made by Start

 private:
  std::filesystem::path resolv_;  // the client's resolver file, which the router rewrites
};

// The fixture of whole-session tests in the namespace lab: a NetnsSessionLab and the echo
// service in its outside namespace. Skipped when not root.
class NetnsSessionTest : public ::testing::Test {
 protected:
  explicit NetnsSessionTest(const std::string& tag) : lab_(tag) {}
  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_TRUE(lab_.ns.ok()) << "namespace lab did not come up";
  }
  // Starts the gateway (NetnsSessionLab::Start) and the echo service.
  void StartGateway() {
    ASSERT_TRUE(lab_.Start()) << "gateway did not start";
    NetnsLab::RunIn(lab_.ns.outside(), [&] { service_.Start(); });
    ASSERT_TRUE(service_.ok());
  }

  NetnsSessionLab lab_;
  EchoService service_;
};

}  // namespace hushway::testing
