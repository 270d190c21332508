// The QUIC datagram path of a whole session against the development gateway on loopback: the
// TLS session is real; the QUIC path is either played by the test (probe counts, stalls, the
// retry schedule on a driven clock) or the gateway's own QUIC server with its faults.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "core/log.h"
#include "engine/engine.h"
#include "engine/net/buffered_reader.h"
#include "engine/net/ip_checksum.h"
#include "engine/net/pipe.h"
#include "tests/session/lab.h"
#include "tests/support/refused_moves.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_device.h"
#include "tools/gateway/responder.h"

namespace hushway::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kUdpProfile =
    R"({"udp":{"enabled":true,"alpn":["h3"],"idle_sec":5,"keepalive_sec":1}})";

// A UDP packet from `from` to the responder's echo, `payload` bytes of payload.
Bytes UdpPacket(const std::string& from, std::size_t payload = 4) {
  const auto src = core::IPAddr::Parse(from)->V4Bytes();
  const std::size_t total = 28 + payload;
  Bytes p = {0x45, 0,      static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
             0,    1,      0,                                     0,
             64,   17,     0,                                     0,
             src[0], src[1], src[2], src[3],
             192,  0,      2,                                     9,
             0x9c, 0x40,   0,                                     7,
             static_cast<std::uint8_t>((8 + payload) >> 8), static_cast<std::uint8_t>(8 + payload),
             0,    0};
  p.resize(total, 'e');
  const std::uint16_t sum = net::Checksum(std::span(p).first(20));
  p[10] = sum >> 8;
  p[11] = sum & 0xff;
  return p;
}

bool IsProbe(std::span<const std::uint8_t> d) {
  return d.size() == 4 && d[0] == 0 && d[1] == 'H' && d[2] == 'W' && d[3] == 'P';
}

// A QUIC path played by the test. The attach stream is answered by a thread of its own; probe
// datagrams come back as far as the script says; after ACTIVATE, packets go nowhere (with or
// without an acknowledgement, as the script says) unless the test injects datagrams.
class FakeQuic final : public engine::quicConn {
 public:
  struct Script {
    bool attachOK = true;
    int probeEchoes = 16;
    std::size_t maxDatagram = 1200;
    bool acks = false;  // every datagram is acknowledged
  };
  explicit FakeQuic(Script s) : script_(s) {}
  ~FakeQuic() override {
    CloseWithError(0, "");
    if (gateway_.joinable()) gateway_.join();
  }

  void CloseWithError(std::uint64_t, const std::string&) override {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (gwEnd_) gwEnd_->Close();
    cv_.notify_all();
  }
  core::Status ReceiveDatagrams(std::vector<Bytes>& into, net::Deadline deadline) override {
    std::unique_lock lock(mu_);
    while (inbox_.empty()) {
      if (closed_) return core::Fail(net::ClosedError());
      if (broken_) return core::Fail(*broken_);
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && inbox_.empty()) {
        return core::Fail(net::TimeoutError());
      }
    }
    for (; !inbox_.empty(); inbox_.pop_front()) into.push_back(std::move(inbox_.front()));
    return {};
  }
  core::Status SendDatagram(std::span<const std::uint8_t> d) override {
    std::lock_guard lock(mu_);
    if (closed_ || broken_) return core::Fail("quic: connection closed");
    if (sendsFail_) return core::Fail("quic: no congestion window");
    sent_.emplace_back(d.begin(), d.end());
    if (script_.acks) ++acked_;
    if (IsProbe(d) && !activated_ && echoed_ < script_.probeEchoes) {
      ++echoed_;
      inbox_.emplace_back(d.begin(), d.end());
      cv_.notify_all();
    }
    return {};
  }
  core::Result<std::unique_ptr<net::Conn>> OpenStream(net::Deadline) override {
    auto [client, gw] = net::Pipe();
    {
      std::lock_guard lock(mu_);
      gwEnd_ = std::move(gw);
    }
    gateway_ = std::thread([this] { PlayGateway(); });
    return std::move(client);
  }
  std::size_t MaxDatagramSize() override { return script_.maxDatagram; }
  std::uint64_t DatagramsAcked() override {
    std::lock_guard lock(mu_);
    return acked_;
  }

  // The test's side.
  void Inject(Bytes d) {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(d));
    cv_.notify_all();
  }
  // From now on every datagram send fails, as one that waited too long for the window does.
  void FailSends() {
    std::lock_guard lock(mu_);
    sendsFail_ = true;
  }
  void Break(std::string why) {
    std::lock_guard lock(mu_);
    broken_ = core::Error(std::move(why));
    cv_.notify_all();
  }
  bool AwaitActivated(core::Duration limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return activated_; });
  }
  std::size_t ProbesSent() {
    std::lock_guard lock(mu_);
    return std::count_if(sent_.begin(), sent_.end(), [](const Bytes& d) { return IsProbe(d); });
  }
  std::size_t PacketsSent() {
    std::lock_guard lock(mu_);
    return std::count_if(sent_.begin(), sent_.end(), [](const Bytes& d) { return d.size() >= 20; });
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool AwaitClosed(core::Duration limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
  }
  std::string Token() {
    std::lock_guard lock(mu_);
    return token_;
  }

 private:
  void PlayGateway() {
    net::Conn* gw = nullptr;
    {
      std::lock_guard lock(mu_);
      gw = gwEnd_.get();
    }
    net::BufferedReader reader(*gw);
    auto token = reader.ReadLine();
    if (!token) return;
    {
      std::lock_guard lock(mu_);
      token_ = std::string(net::TrimSpace(*token));
    }
    if (!net::WriteString(*gw, script_.attachOK ? "OK\n" : "ERR unknown session\n")) return;
    auto activate = reader.ReadLine();
    if (activate && *activate == "ACTIVATE\n") {
      std::lock_guard lock(mu_);
      activated_ = true;
      cv_.notify_all();
    }
  }

  const Script script_;
  std::thread gateway_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<net::Conn> gwEnd_;  // guarded by mu_
  std::deque<Bytes> inbox_;           // guarded by mu_
  std::vector<Bytes> sent_;           // guarded by mu_
  int echoed_ = 0;                    // guarded by mu_
  std::uint64_t acked_ = 0;           // guarded by mu_
  bool activated_ = false;            // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  bool sendsFail_ = false;            // guarded by mu_
  std::optional<core::Error> broken_;  // guarded by mu_
  std::string token_;                 // guarded by mu_
};

// Hands out FakeQuic paths and remembers each: the first made from `first`, the next ones
// from the scripts of `later` in turn (the last of them from there on).
class FakeQuicDialer {
 public:
  explicit FakeQuicDialer(FakeQuic::Script first = {}, std::vector<FakeQuic::Script> later = {})
      : scripts_(std::move(later)) {
    scripts_.insert(scripts_.begin(), first);
  }
  engine::QuicDialer Dialer() {
    return [this](const engine::QuicDialRequest& req) -> core::Result<std::shared_ptr<engine::quicConn>> {
      std::lock_guard lock(mu_);
      auto q = std::make_shared<FakeQuic>(scripts_[std::min(made_.size(), scripts_.size() - 1)]);
      requests_.push_back(req);
      made_.push_back(q);
      cv_.notify_all();
      return q;
    };
  }
  // The `n`th path (from 1), once dialled.
  std::shared_ptr<FakeQuic> Path(std::size_t n, core::Duration limit = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return made_.size() >= n; })) return nullptr;
    return made_[n - 1];
  }
  std::size_t Dials() {
    std::lock_guard lock(mu_);
    return made_.size();
  }
  engine::QuicDialRequest Request(std::size_t n) {
    std::lock_guard lock(mu_);
    return requests_.at(n - 1);
  }

 private:
  std::vector<FakeQuic::Script> scripts_;  // set by the constructor
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<engine::QuicDialRequest> requests_;  // guarded by mu_
  std::vector<std::shared_ptr<FakeQuic>> made_;     // guarded by mu_
};

class NullRouter final : public engine::Router {
 public:
  core::Status Configure(engine::Device&, const engine::TunnelConfig&,
                         const std::vector<core::IPAddr>&, std::optional<core::IPAddr>) override {
    return {};
  }
  core::Status Teardown() override { return {}; }
};

class QuicPathTest : public ::testing::Test {
 protected:
  void SetUp() override { lab_.options().profile = kUdpProfile; }

  // The gateway (with its QUIC side when `quic`), and an engine whose device the test holds.
  void Start(bool quic, engine::QuicOptions options = {}) {
    if (quic) lab_.options().quic = "127.0.0.1:0";
    ASSERT_TRUE(lab_.Start()) << "gateway did not start";
    engine::Platform platform;
    platform.newDevice = [this](const std::string& name, std::int64_t) {
      auto d = std::make_unique<RecordingDevice>(name);
      device_ = d.get();
      return core::Result<std::unique_ptr<engine::Device>>(std::move(d));
    };
    platform.newRouter = [] { return std::make_unique<NullRouter>(); };
    engine::PumpTimings timings;
    timings.statsTick = 50ms;
    eng_ = std::make_unique<engine::Engine>(std::make_unique<engine::anyConnectDialer>(),
                                            engine::Config{}, timings, std::move(platform));
    eng_->SetOnUpdate(log_.Observer());
    if (quic) options.port = lab_.gateway().QuicAddress()->port;
    EngineTestPeer(*eng_).SetQuic(std::move(options));
    engine::RecoveryOptions recovery;
    recovery.clock = &clock_;
    EngineTestPeer(*eng_).SetRecovery(recovery);
  }
  void TearDown() override {
    if (eng_) eng_->Disconnect();
    eng_.reset();
  }

  core::Status Connect(const std::string& proto = "auto") {
    return eng_->Connect(lab_.Address(), "ann", "s3cret", "", proto);
  }
  // Connects and waits until the first path of `quic` carries the session; null when it
  // never does.
  std::shared_ptr<FakeQuic> ConnectOnPath(FakeQuicDialer& quic) {
    if (!Connect()) return nullptr;
    auto path = quic.Path(1);
    if (!path || !path->AwaitActivated() || !AwaitProtocol("UDP")) return nullptr;
    return path;
  }
  bool AwaitProtocol(const std::string& protocol, std::size_t from = 0, core::Duration limit = 10s) {
    return log_.WaitFor([&](const engine::Snapshot& s) { return s.Protocol == protocol; }, from,
                        std::chrono::duration_cast<std::chrono::milliseconds>(limit))
        .has_value();
  }
  // An echo through the tunnel: a UDP packet up, the responder's answer back to the device.
  bool EchoComesBack(std::size_t payload = 4) {
    const std::size_t before = device_->WriteCalls();
    device_->Inject(UdpPacket(eng_->Snapshot().AssignedIP, payload));
    return device_->WaitWriteCalls(before + 1);
  }

  LogCapture logged_;
  GatewayLab lab_;
  FakeClock clock_;
  SnapshotLog log_;
  RecordingDevice* device_ = nullptr;  // owned by the engine while the session lasts
  std::unique_ptr<engine::Engine> eng_;
};

// ---- the path played by the test --------------------------------------------------------------

TEST_F(QuicPathTest, TheProbeNeedsHalfItsEchoesAndUdpSkipsIt) {
  struct Case {
    const char* name;
    const char* proto;
    int echoes;
    bool active;
    std::size_t probes;
    const char* line;
  };
  const Case cases[] = {
      {"seven echoes", "auto", 7, false, 16, "quic probe: 7/16 echoes (need 8)"},
      {"eight echoes", "auto", 8, true, 16, "quic probe: 8/16 echoes (pass)"},
      {"the user chose udp", "udp", 0, true, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQuicDialer quic({.probeEchoes = c.echoes});
    Start(false, {.dial = quic.Dialer()});
    eng_->SetDebug(true);
    const std::size_t start = log_.All().size();
    ASSERT_TRUE(Connect(c.proto).has_value());
    auto path = quic.Path(1);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->AwaitActivated(c.active ? 10s : 3s), c.active);
    EXPECT_EQ(AwaitProtocol("UDP", start, c.active ? 10s : 100ms), c.active);
    EXPECT_EQ(path->ProbesSent(), c.probes);
    EXPECT_EQ(path->Token(), EngineTestPeer(*eng_).LastToken());
    if (c.line) {
      EXPECT_TRUE(logged_.Contains(c.line)) << logged_.Text();
    }
    if (!c.active) {
      EXPECT_TRUE(logged_.Contains("quic probe failed (datagram path unusable) — staying on TCP"));
      EXPECT_TRUE(path->AwaitClosed());
    }
    eng_->SetDebug(false);
    TearDown();
    lab_.Stop();
  }
  EXPECT_FALSE(logged_.Contains("quic: retrying")) << "a failed probe schedules no retry";
}

TEST_F(QuicPathTest, TheDialAsksForTheProfilesSettings) {
  FakeQuicDialer quic;
  Start(false, {.dial = quic.Dialer()});
  ASSERT_TRUE(Connect().has_value());
  ASSERT_TRUE(quic.Path(1));
  const engine::QuicDialRequest req = quic.Request(1);
  EXPECT_EQ(req.gateway.ToString(), "127.0.0.1:443");
  EXPECT_EQ(req.serverName, "127.0.0.1");
  EXPECT_EQ(req.alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(req.idleTimeout, 5s);
  EXPECT_EQ(req.keepAlive, 1s);
  EXPECT_EQ(req.limit, 6s);
  ASSERT_NE(req.profile, nullptr);
}

TEST_F(QuicPathTest, ARefusedAttachNeverChangesTheProtocol) {
  FakeQuicDialer quic({.attachOK = false});
  Start(false, {.dial = quic.Dialer()});
  ASSERT_TRUE(Connect().has_value());
  auto path = quic.Path(1);
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->AwaitClosed());
  EXPECT_EQ(path->ProbesSent(), 0u);
  EXPECT_FALSE(AwaitProtocol("UDP", 0, 100ms));
  EXPECT_TRUE(EchoComesBack());  // still on the TLS stream
}

// Up as datagrams, down as datagrams; short datagrams are no packets; a packet no datagram can
// carry takes the TLS stream and the session stays on QUIC.
TEST_F(QuicPathTest, PacketsMoveAsDatagramsAndOversizedOnesTakeTheStream) {
  FakeQuicDialer quic({.maxDatagram = 200});
  Start(false, {.dial = quic.Dialer()});
  auto path = ConnectOnPath(quic);
  ASSERT_TRUE(path) << "the first path never carried the session";
  const std::string ip = eng_->Snapshot().AssignedIP;

  device_->Inject(UdpPacket(ip));
  ASSERT_TRUE(device_->WaitIdle());
  EXPECT_EQ(path->PacketsSent(), 1u);

  const std::size_t writes = device_->WriteCalls();
  path->Inject({0, 'H', 'W', 'P'});  // a late probe echo
  path->Inject(UdpPacket("192.0.2.9", 12));
  ASSERT_TRUE(device_->WaitWriteCalls(writes + 1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(device_->WriteCalls(), writes + 1);
  EXPECT_EQ(device_->Written().back().size(), 40u);
  EXPECT_TRUE(log_.WaitFor([](const engine::Snapshot& s) { return s.RxBytes >= 40; }, 0, 5000ms));

  // 300 bytes: over the path's 200; the gateway echoes it on the stream.
  EXPECT_TRUE(EchoComesBack(272));
  EXPECT_EQ(path->PacketsSent(), 1u);
  EXPECT_EQ(eng_->Snapshot().Protocol, "UDP");
}

TEST_F(QuicPathTest, OnlyASilenceWhileSendingRevertsToTcp) {
  FakeQuicDialer quic;
  Start(false, {.dial = quic.Dialer(), .receiveWait = 50ms, .stallSilence = 400ms,
                .drainLimit = 200ms});
  auto path = ConnectOnPath(quic);
  ASSERT_TRUE(path) << "the first path never carried the session";
  const std::size_t mark = log_.All().size();
  // Idle: no traffic either way for longer than the silence limit.
  EXPECT_FALSE(AwaitProtocol("TCP", mark, 1s));
  // 99 packets without an answer are not enough; the hundredth is.
  const std::string ip = eng_->Snapshot().AssignedIP;
  for (int i = 0; i < 99; ++i) device_->Inject(UdpPacket(ip));
  ASSERT_TRUE(device_->WaitIdle());
  EXPECT_FALSE(AwaitProtocol("TCP", mark, 800ms));
  device_->Inject(UdpPacket(ip));
  ASSERT_TRUE(AwaitProtocol("TCP", mark, 5s));
  EXPECT_TRUE(logged_.Since(0, "quic downstream stalled (100 pkts sent, silent ", 5000ms))
      << logged_.Text();
  EXPECT_TRUE(logged_.Since(0, "quic: retrying the UDP path in 5s (attempt 1/6)", 5000ms));
  EXPECT_TRUE(path->AwaitClosed());
  EXPECT_TRUE(EchoComesBack());  // traffic flows on the stream again
}

// An upload that gets no answers over a path whose gateway acknowledges every datagram: the
// path is alive, however long nothing comes back.
TEST_F(QuicPathTest, AnAcknowledgedUploadIsNoSilence) {
  FakeQuicDialer quic({.acks = true});
  Start(false, {.dial = quic.Dialer(), .receiveWait = 50ms, .stallSilence = 400ms});
  auto path = ConnectOnPath(quic);
  ASSERT_TRUE(path) << "the first path never carried the session";
  const std::size_t mark = log_.All().size();
  const std::string ip = eng_->Snapshot().AssignedIP;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 100; ++i) device_->Inject(UdpPacket(ip));
    ASSERT_TRUE(device_->WaitIdle());
    EXPECT_FALSE(AwaitProtocol("TCP", mark, 300ms)) << "round " << round;
  }
  EXPECT_GE(path->PacketsSent(), 400u);
  EXPECT_FALSE(logged_.Contains("quic downstream stalled")) << logged_.Text();
}

// After a revert the datagrams still on their way reach the adapter, until the TLS stream
// brings packets; then the path is closed, and only then is the retry scheduled.
TEST_F(QuicPathTest, DatagramsStillOnTheirWayAfterARevertReachTheAdapter) {
  FakeQuicDialer quic;
  Start(false, {.dial = quic.Dialer(), .receiveWait = 50ms, .stallSilence = 400ms,
                .drainLimit = 5s});
  auto path = ConnectOnPath(quic);
  ASSERT_TRUE(path) << "the first path never carried the session";
  const std::size_t mark = log_.All().size();
  const std::string ip = eng_->Snapshot().AssignedIP;
  for (int i = 0; i < 100; ++i) device_->Inject(UdpPacket(ip));
  ASSERT_TRUE(AwaitProtocol("TCP", mark, 5s));

  std::size_t writes = device_->WriteCalls();
  path->Inject(UdpPacket("192.0.2.9"));
  EXPECT_TRUE(device_->WaitWriteCalls(writes + 1)) << "a late datagram was dropped";
  EXPECT_FALSE(path->Closed());
  EXPECT_FALSE(logged_.Contains("quic: retrying the UDP path")) << logged_.Text();

  EXPECT_TRUE(EchoComesBack());  // the stream brings a packet
  writes = device_->WriteCalls();
  path->Inject(UdpPacket("192.0.2.9"));
  EXPECT_TRUE(path->AwaitClosed(2s));
  EXPECT_FALSE(device_->WaitWriteCalls(writes + 1, 300ms)) << "the drain went on";
  EXPECT_TRUE(logged_.Since(0, "quic: retrying the UDP path in 5s (attempt 1/6)", 2000ms))
      << logged_.Text();
}

// A datagram send fails (it waited too long for the congestion window): the packet goes on the
// stream, and the whole path goes back to it, downlink included; the retry schedule applies.
TEST_F(QuicPathTest, AFailedDatagramSendRevertsThePathAndIsRetried) {
  FakeQuicDialer quic;
  Start(false, {.dial = quic.Dialer(), .receiveWait = 50ms, .stallSilence = 400ms,
                .drainLimit = 200ms});
  auto path = ConnectOnPath(quic);
  ASSERT_TRUE(path) << "the first path never carried the session";
  const std::size_t mark = log_.All().size();
  path->FailSends();
  EXPECT_TRUE(EchoComesBack());  // resent on the stream, answered there
  ASSERT_TRUE(AwaitProtocol("TCP", mark, 1s));
  EXPECT_TRUE(logged_.Since(0, "quic send failed, reverted to TCP: quic: no congestion window",
                            5000ms))
      << logged_.Text();
  EXPECT_TRUE(path->AwaitClosed());
  EXPECT_TRUE(logged_.Since(0, "quic: retrying the UDP path in 5s (attempt 1/6)", 5000ms))
      << logged_.Text();
  auto wait = clock_.AwaitWaiter();
  ASSERT_TRUE(wait);
  clock_.AdvanceTo(*wait);
  auto next = quic.Path(2);
  ASSERT_TRUE(next && next->AwaitActivated());
  EXPECT_TRUE(AwaitProtocol("UDP", mark, 5s));
}

// A retry that finds the path still closed (its attach refused, as while a block lasts) keeps
// to the schedule: the next one comes after the next delay and brings the path back.
TEST_F(QuicPathTest, ARetryThatFindsThePathClosedKeepsToTheSchedule) {
  FakeQuicDialer quic({}, {{.attachOK = false}, {}});
  Start(false, {.dial = quic.Dialer()});
  ASSERT_TRUE(Connect().has_value());
  auto path = quic.Path(1);
  ASSERT_TRUE(path && path->AwaitActivated());
  path->Break("quic: idle timeout");
  ASSERT_TRUE(logged_.Since(0, "quic: retrying the UDP path in 5s (attempt 1/6)", 5000ms));
  auto wait = clock_.AwaitWaiter();
  ASSERT_TRUE(wait);
  clock_.AdvanceTo(*wait);
  ASSERT_TRUE(quic.Path(2));
  EXPECT_TRUE(logged_.Since(0, "quic: retrying the UDP path in 10s (attempt 2/6)", 5000ms))
      << logged_.Text();
  wait = clock_.AwaitWaiter();
  ASSERT_TRUE(wait);
  clock_.AdvanceTo(*wait);
  const std::size_t mark = log_.All().size();
  auto third = quic.Path(3);
  ASSERT_TRUE(third && third->AwaitActivated());
  EXPECT_TRUE(AwaitProtocol("UDP", mark, 5s));
}

// Each drop after activation is retried after 5, 10, 20, 40, 60 and 60 s; the seventh leaves
// the session on TCP. A path that stayed up for 300 s starts the count again.
TEST_F(QuicPathTest, RetriesFollowTheSchedule) {
  FakeQuicDialer quic;
  Start(false, {.dial = quic.Dialer()});
  ASSERT_TRUE(Connect().has_value());
  const std::vector<std::string> delays = {"5s", "10s", "20s", "40s", "1m0s", "1m0s"};
  for (std::size_t n = 1; n <= delays.size() + 1; ++n) {
    SCOPED_TRACE(n);
    auto path = quic.Path(n);
    ASSERT_TRUE(path && path->AwaitActivated());
    path->Break("quic: idle timeout");
    if (n > delays.size()) break;
    const std::string line = fmt::format("quic: retrying the UDP path in {} (attempt {}/6)",
                                         delays[n - 1], n);
    ASSERT_TRUE(logged_.Since(0, line, 5000ms)) << logged_.Text();
    auto wait = clock_.AwaitWaiter();
    ASSERT_TRUE(wait);
    clock_.AdvanceTo(*wait);
  }
  EXPECT_TRUE(logged_.Since(0, "quic: UDP path keeps failing; staying on TCP for this session",
                            5000ms))
      << logged_.Text();
  EXPECT_EQ(quic.Dials(), 7u);
  EXPECT_TRUE(EchoComesBack());

  // A new session starts the count afresh; five minutes up does too.
  eng_->Disconnect();
  ASSERT_TRUE(Connect().has_value());
  auto path = quic.Path(8);
  ASSERT_TRUE(path && path->AwaitActivated());
  path->Break("quic: idle timeout");
  auto wait = clock_.AwaitWaiter();
  ASSERT_TRUE(wait);
  clock_.AdvanceTo(*wait);
  const std::size_t up = log_.All().size();
  path = quic.Path(9);
  ASSERT_TRUE(path && path->AwaitActivated());
  ASSERT_TRUE(AwaitProtocol("UDP", up));  // the path counts its time from here
  clock_.Advance(300s);
  const std::size_t mark = logged_.Mark();
  path->Break("quic: idle timeout");
  EXPECT_TRUE(logged_.Since(mark, "quic: retrying the UDP path in 5s (attempt 1/6)", 5000ms))
      << logged_.Text();
}

TEST_F(QuicPathTest, TeardownClosesThePathAndLeavesNoTask) {
  FakeQuicDialer quic;
  Start(false, {.dial = quic.Dialer()});
  auto path = ConnectOnPath(quic);
  ASSERT_TRUE(path) << "the first path never carried the session";
  eng_->Disconnect();
  EXPECT_TRUE(path->Closed());
  EXPECT_EQ(eng_->Snapshot().State, "disconnected");
  eng_.reset();  // waits for every task of the engine: none may be left hanging
  EXPECT_FALSE(logged_.Contains("quic dropped")) << "a teardown is no drop";
}

// ---- the gateway's own QUIC side ------------------------------------------------------------

TEST_F(QuicPathTest, TheGatewaysQuicSideCarriesTheSession) {
  Start(true);
  ASSERT_TRUE(Connect().has_value());
  ASSERT_TRUE(AwaitProtocol("UDP"));
  EXPECT_TRUE(logged_.Since(0, "quic up: datagram path active (mode=auto)", 5000ms))
      << logged_.Text();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(EchoComesBack());
  EXPECT_TRUE(logged_.Contains("gateway: quic datagram path active for 10.8.0.2")) << logged_.Text();
  EXPECT_GE(lab_.gateway().QuicDatagrams(), 3u + 8u);  // the echoes and at least half the probes
}

TEST_F(QuicPathTest, GatewayFaultsKeepTheSessionOnTcp) {
  struct Case {
    const char* name;
    const char* fault;
    const char* proto;
    const char* line;  // in the log
  };
  const Case cases[] = {
      {"datagrams blocked, auto", "block-udp", "auto",
       "quic probe failed (datagram path unusable) — staying on TCP"},
      {"attach refused", "refuse-attach", "auto", "gateway: quic attach refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = logged_.Mark();
    Start(true);
    lab_.gateway().Command(c.fault);
    const std::size_t start = log_.All().size();
    ASSERT_TRUE(Connect(c.proto).has_value());
    EXPECT_TRUE(logged_.Since(mark, c.line, 5000ms)) << logged_.Text();
    EXPECT_FALSE(AwaitProtocol("UDP", start, 100ms));
    EXPECT_TRUE(EchoComesBack());
    TearDown();
    lab_.Stop();
  }
}

// With "udp" there is no probe: a path that loses everything the client sends (no datagram and
// no acknowledgement comes back) is found by the stall rule, the session goes back to the
// stream, and a retry comes later. A gateway that acknowledges the datagrams but sends none of
// its own carries what the client sends: no silence.
TEST_F(QuicPathTest, ASilentOrDroppedGatewayPathRevertsAndIsRetried) {
  struct Case {
    const char* name;
    const char* fault;
    const char* proto;
    const char* line;  // or nullptr: the path stays
  };
  const Case cases[] = {
      {"every packet lost after activation", "lose-udp", "udp", "quic downstream stalled ("},
      {"datagrams taken and acknowledged, none sent", "silent-udp", "udp", nullptr},
      {"the gateway's QUIC side restarts", "drop-udp", "auto", "quic dropped, reverted to TCP: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logMark = logged_.Mark();
    engine::QuicOptions quick;
    quick.receiveWait = 50ms;
    quick.stallSilence = 400ms;
    quick.drainLimit = 200ms;
    Start(true, quick);
    const std::size_t start = log_.All().size();
    ASSERT_TRUE(Connect(c.proto).has_value());
    ASSERT_TRUE(AwaitProtocol("UDP", start));
    const std::size_t mark = log_.All().size();
    lab_.gateway().Command(c.fault);
    const std::string ip = eng_->Snapshot().AssignedIP;
    // The client keeps sending, as a session with traffic does, until it gives up on the path
    // (well past the silence limit). A path that must give up gets three times the packets it
    // takes: a late acknowledgement of one sent before the fault restarts the count.
    const bool sending = std::string_view(c.fault) != "drop-udp";
    const std::uint64_t sends = c.line == nullptr ? quick.stallPackets : 3 * quick.stallPackets;
    bool reverted = false;
    for (std::uint64_t i = 0; i < sends && !reverted; ++i) {
      if (sending) device_->Inject(UdpPacket(ip));
      reverted = AwaitProtocol("TCP", mark, 20ms);
    }
    if (c.line == nullptr) {
      EXPECT_FALSE(reverted) << logged_.Text().substr(logMark);
      lab_.gateway().Command("normal");
      EXPECT_TRUE(EchoComesBack()) << logged_.Text().substr(logMark);
      EXPECT_EQ(eng_->Snapshot().Protocol, "UDP");
      TearDown();
      lab_.Stop();
      continue;
    }
    ASSERT_TRUE(reverted) << logged_.Text().substr(logMark);
    EXPECT_TRUE(logged_.Since(logMark, c.line)) << logged_.Text();
    EXPECT_TRUE(logged_.Since(logMark, "quic: retrying the UDP path in 5s (attempt 1/6)", 5000ms));
    lab_.gateway().Command("normal");
    EXPECT_TRUE(EchoComesBack()) << logged_.Text().substr(logMark);
    // The retry finds a working path again.
    auto wait = clock_.AwaitWaiter();
    ASSERT_TRUE(wait);
    clock_.AdvanceTo(*wait);
    EXPECT_TRUE(AwaitProtocol("UDP", log_.All().size() - 1, 10s));
    TearDown();
    lab_.Stop();
  }
}

}  // namespace
}  // namespace hushway::testing
