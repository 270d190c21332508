// The QUIC datagram path of whole sessions, as root in the namespace lab, against the gateway's
// own QUIC side: the TLS stream lost while datagrams carry the packets, UDP blocked one way
// from the client to the gateway, and a flow that only uploads. Skipped when not root.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "engine/engine.h"
#include "tests/session/echo_service.h"
#include "tests/session/lab.h"

namespace hushway::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

bool OnUdp(const engine::Snapshot& s) { return s.State == "connected" && s.Protocol == "UDP"; }
bool OnTcp(const engine::Snapshot& s) { return s.Protocol == "TCP"; }

class NetnsDatagramPath : public NetnsSessionTest {
 protected:
  NetnsDatagramPath() : NetnsSessionTest("d") {}

  // A session on the QUIC path, reconnecting after drops.
  void ConnectOnUdp() {
    lab_.OfferUdp();
    StartGateway();
    lab_.eng->SetPolicy(true, 60s, false);
    const std::size_t mark = lab_.log.All().size();
    ASSERT_TRUE(lab_.Connect("auto").has_value());
    ASSERT_TRUE(lab_.log.WaitFor(OnUdp, mark, 10000ms)) << "the session did not move to QUIC";
  }
  std::string InGateway(const std::string& cmd) { return lab_.InNs(lab_.ns.gateway(), cmd); }
  // The client's datagrams to the gateway are dropped on their way in; the other way passes.
  void BlockUdpFromClient() {
    InGateway("nft add table inet udpblock");
    InGateway("nft add chain inet udpblock in '{ type filter hook prerouting priority -300; }'");
    InGateway("nft add rule inet udpblock in iifname g0 udp dport 443 drop");
  }
  void UnblockUdp() { InGateway("nft delete table inet udpblock"); }
  std::string ClientEcho() {
    std::string got;
    lab_.InClient([&] { got = Echo(SOCK_DGRAM, "", 3000); });
    return got;
  }
};

// The gateway closes the TLS stream while the session's packets go as datagrams: the stream is
// the session's control channel, so its loss is a drop and the session reconnects, idle as it
// is, and carries traffic again.
TEST_F(NetnsDatagramPath, TheGatewayClosingTheStreamUnderQuicIsADrop) {
  ConnectOnUdp();
  const std::size_t mark = lab_.log.All().size();
  const auto closed = Clock::now();
  lab_.gw.gateway().Command("drop");
  const auto back = lab_.log.Reconnected(mark, 10s);
  ASSERT_TRUE(back.has_value()) << "still " << lab_.eng->Snapshot().State << " on "
                                << lab_.eng->Snapshot().Protocol << " 10 s after the stream ended";
  std::cout << "reconnected " << Ms(Clock::now() - closed) << " ms after the stream ended\n";
  EXPECT_EQ(ClientEcho(), "through");
}

// Client-to-gateway UDP is dropped for 20 s under a steady flow. The session goes back to the
// TLS stream, and once the block is lifted the retries bring it back to the datagram path
// within their schedule (5, 10, 20 s apart): an attempt that fails while the block lasts does
// not end them.
TEST_F(NetnsDatagramPath, AfterAOneWayUdpBlockTheRetriesBringTheDatagramPathBack) {
  ConnectOnUdp();
  UdpFlow flow(lab_.ns.client(), V4(kEchoService, 7007), 64, 60ms);
  ASSERT_TRUE(flow.AnswerAfter(Clock::now(), 2s).has_value()) << "no answers on the QUIC path";

  const std::size_t blocked = lab_.log.All().size();
  const auto start = Clock::now();
  BlockUdpFromClient();
  ASSERT_TRUE(lab_.log.WaitFor(OnTcp, blocked, 15000ms)) << "never went back to the stream";
  std::cout << "back on TCP " << Ms(Clock::now() - start) << " ms into the block\n";
  std::this_thread::sleep_until(start + 20s);
  const std::size_t lifted = lab_.log.All().size();
  const auto liftedAt = Clock::now();
  UnblockUdp();
  const auto udp = lab_.log.WaitFor(OnUdp, lifted, 45000ms);
  ASSERT_TRUE(udp.has_value()) << "still on TCP 45 s after the block was lifted";
  const auto took = Clock::now() - liftedAt;
  std::cout << "back on UDP " << Ms(took) << " ms after the block was lifted\n";
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(flow.AnswerAfter(Clock::now(), 2s).has_value()) << "no answers on the QUIC path";
}

// What carries the session's packets each way, counted at the gateway: datagrams and stream
// segments of the session, larger than acknowledgements and keep-alives.
class Carriage {
 public:
  explicit Carriage(NetnsSessionLab& lab) : lab_(lab) {
    In("nft add table inet carriage");
    In("nft add chain inet carriage in '{ type filter hook prerouting priority -290; }'");
    In("nft add chain inet carriage out '{ type filter hook postrouting priority -290; }'");
    In("nft add rule inet carriage in iifname g0 udp dport 443 meta length > 300 counter");
    In("nft add rule inet carriage in iifname g0 tcp dport 443 meta length > 300 counter");
    In("nft add rule inet carriage out oifname g0 udp sport 443 meta length > 300 counter");
    In("nft add rule inet carriage out oifname g0 tcp sport 443 meta length > 300 counter");
  }
  struct Counts {
    int upUdp = 0, upTcp = 0, downUdp = 0, downTcp = 0;
  };
  Counts Now() {
    const auto c = NetnsSessionLab::PacketCounts(In("nft list table inet carriage"));
    if (c.size() != 4) return {};
    return {c[0], c[1], c[2], c[3]};
  }

 private:
  std::string In(const std::string& cmd) { return lab_.InNs(lab_.ns.gateway(), cmd); }
  NetnsSessionLab& lab_;
};

// A fast flow fills the QUIC congestion window while client-to-gateway UDP is dropped for 3 s,
// so a datagram send waits too long and the upstream moves to the TLS stream. Afterwards the
// two directions go on one transport and the snapshot names it, second by second, and the
// retry schedule brings the session back to datagrams.
TEST_F(NetnsDatagramPath, BothDirectionsMoveTogetherAndTheSnapshotNamesTheirTransport) {
  ConnectOnUdp();
  Carriage carriage(lab_);
  UdpFlow flow(lab_.ns.client(), V4(kEchoService, 7007), 1000, 1ms);
  ASSERT_TRUE(flow.AnswerAfter(Clock::now(), 2s).has_value()) << "no answers on the QUIC path";

  const std::size_t blocked = lab_.log.All().size();
  BlockUdpFromClient();
  ASSERT_TRUE(lab_.log.WaitFor(OnTcp, blocked, 10000ms)) << "never went back to the stream";
  std::this_thread::sleep_for(3s);
  UnblockUdp();
  const auto lifted = Clock::now();

  // One-second windows in which the snapshot named one transport throughout, the first second
  // after a change left out: packets still on their way then are no split.
  std::vector<std::string> wrong;
  bool backOnUdp = false;
  std::size_t seen = lab_.log.All().size();
  auto changed = Clock::now();
  std::string named = lab_.eng->Snapshot().Protocol;
  while (Clock::now() - lifted < 20s) {
    const auto before = carriage.Now();
    std::this_thread::sleep_for(1s);
    const auto after = carriage.Now();
    const auto all = lab_.log.All();
    bool stable = true;
    for (; seen < all.size(); ++seen) {
      if (all[seen].Protocol == named) continue;
      named = all[seen].Protocol;
      changed = Clock::now();
      stable = false;
    }
    if (named == "UDP" && !backOnUdp) {
      backOnUdp = true;
      std::cout << "back on UDP within " << Ms(Clock::now() - lifted)
                << " ms after the block was lifted\n";
    }
    if (!stable || Clock::now() - changed < 2s) continue;
    const int upUdp = after.upUdp - before.upUdp, upTcp = after.upTcp - before.upTcp;
    const int downUdp = after.downUdp - before.downUdp, downTcp = after.downTcp - before.downTcp;
    const bool udp = named == "UDP";
    if ((udp ? upTcp + downTcp : upUdp + downUdp) > 0) {
      wrong.push_back(fmt::format("{} ms after the lift, named {}: up {} datagrams and {} segments, "
                                  "down {} datagrams and {} segments",
                                  Ms(Clock::now() - lifted), named, upUdp, upTcp, downUdp,
                                  downTcp));
    }
  }
  for (const std::string& w : wrong) ADD_FAILURE() << w;
  EXPECT_TRUE(backOnUdp) << "not back on the datagram path 20 s after the block was lifted";
}

// A flow that only uploads (to an address the gateway's side drops without a word) over a
// healthy QUIC path: nothing comes back, but the gateway acknowledges every datagram, so the
// path is not silent and the session stays on it.
TEST_F(NetnsDatagramPath, AnUploadOnlyFlowKeepsAHealthyPath) {
  ConnectOnUdp();
  const std::size_t mark = lab_.log.All().size();
  {
    UdpFlow upload(lab_.ns.client(), V4("198.18.99.1", 9), 200, 10ms);
    std::this_thread::sleep_for(12s);
  }
  const auto reverted = lab_.log.WaitFor(OnTcp, mark, 10ms);
  EXPECT_FALSE(reverted.has_value()) << "an upload over a healthy path went back to the stream";
  EXPECT_EQ(lab_.eng->Snapshot().Protocol, "UDP");
}

}  // namespace
}  // namespace hushway::testing
