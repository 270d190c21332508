// The packet tasks over an in-memory stream pair and a recording adapter: the test plays the
// gateway on the far end of the stream, and hears what the tasks report.
#include "engine/pump.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/cstp.h"
#include "engine/data_path.h"
#include "engine/net/pipe.h"
#include "engine/transport.h"
#include "engine/upstream.h"
#include "tests/support/read_frame.h"
#include "tests/support/recording_device.h"

namespace hushway::engine {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes Packet(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

Bytes F(std::uint8_t type, const Bytes& payload = {}) {
  Bytes out{'S', 'T', 'F', 0x01, static_cast<std::uint8_t>(payload.size() >> 8),
            static_cast<std::uint8_t>(payload.size() & 0xff), type, 0x00};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kDPDAnswer{'S', 'T', 'F', 0x01, 0x00, 0x00, 0x04, 0x00};

// Stands in for the QUIC uplink: records every packet it is given and fails on demand.
class FakeUplink final : public uplink {
 public:
  explicit FakeUplink(bool fail) : fail_(fail) {}
  core::Status sendPacket(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(packet.begin(), packet.end());
    if (fail_) return core::Fail("quic: send datagram: connection closed");
    return {};
  }
  std::vector<Bytes> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  const bool fail_;
  std::vector<Bytes> sent_;  // guarded by mu_
};

PumpTimings Quick() {
  return {.silence = 20s, .writeLimit = 20s, .statsTick = 10ms};
}

// What a transport and the upstream task report, as the lifecycle would hear it.
class Reports {
 public:
  Transport::Reports Sink() {
    return {.drop = [this](const std::string& cause) { Add(drops_, cause); },
            .tick = [this](const Transport::Tick& t) { Add(ticks_, t); },
            .uplinkChanged = [this] { Add(changes_, 1); }};
  }
  DataPath::Reports PathSink() {
    const auto s = Sink();
    return {s.drop, s.uplinkChanged};
  }
  std::vector<std::string> Drops() { return Copy(drops_); }
  std::size_t UplinkChanges() { return Copy(changes_).size(); }
  std::vector<Transport::Tick> Ticks() { return Copy(ticks_); }
  // True once `cause` was reported.
  bool AwaitDrop(const std::string& cause, core::Duration limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::find(drops_.begin(), drops_.end(), cause) != drops_.end();
    });
  }
  // The first tick that starts after this call.
  std::optional<Transport::Tick> NextTick(core::Duration limit = 5s) {
    std::unique_lock lock(mu_);
    const std::size_t n = ticks_.size() + 1;  // the tick under way may have read the counters
    if (!cv_.wait_for(lock, limit, [&] { return ticks_.size() > n; })) return std::nullopt;
    return ticks_.back();
  }

 private:
  template <typename T, typename V>
  void Add(std::vector<T>& to, V v) {
    std::lock_guard lock(mu_);
    to.push_back(std::move(v));
    cv_.notify_all();
  }
  template <typename T>
  std::vector<T> Copy(const std::vector<T>& v) {
    std::lock_guard lock(mu_);
    return v;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> drops_;       // guarded by mu_
  std::vector<Transport::Tick> ticks_;   // guarded by mu_
  std::vector<int> changes_;             // guarded by mu_
};

// One running transport: the client end of a stream pair (with the downstream and stats tasks
// on it), the gateway end for the test, a recording adapter, the session's data path and,
// once started, the upstream task.
struct Rig {
  explicit Rig(PumpTimings t = Quick(), std::size_t capacity = 1 << 20) {
    auto [client, gateway] = net::Pipe(capacity);
    stream = std::move(client);
    gw = std::move(gateway);
    gwReader = std::make_unique<net::BufferedReader>(*gw);
    transport = Transport::Start(stream, std::make_unique<net::BufferedReader>(*stream), dev,
                                 path, t, reports.Sink());
  }
  ~Rig() { Finish(); }

  void StartUpstream() { upstream = Upstream::Start(dev, path); }
  // Stops every task as a teardown would and waits for them.
  void Finish() {
    transport->Signal();
    (void)dev->Close();
    transport->CloseStream();
    transport->Wait();
    if (upstream) upstream->Wait();
  }

  void Send(const Bytes& wire) { ASSERT_TRUE(gw->Write(wire)); }

  // The next frame the client sent, if one comes within `limit`.
  std::optional<Frame> Receive(core::Duration limit = 5s) {
    gw->SetReadDeadline(net::After(limit));
    auto f = testing::ReadOneFrame(*gwReader);
    if (!f) return std::nullopt;
    return std::move(*f);
  }

  // Every byte the client sends until it has been quiet for `quiet`.
  Bytes Drain(core::Duration quiet = 100ms) {
    Bytes out;
    std::uint8_t buf[4096];
    while (true) {
      gw->SetReadDeadline(net::After(quiet));
      auto n = gwReader->Read(buf);
      if (!n) return out;
      out.insert(out.end(), buf, buf + *n);
    }
  }

  // Counters read after this call began.
  Transport::Tick Settled() {
    auto t = reports.NextTick();
    EXPECT_TRUE(t) << "no stats tick";
    return t.value_or(Transport::Tick{});
  }

  Reports reports;
  std::shared_ptr<testing::RecordingDevice> dev = std::make_shared<testing::RecordingDevice>();
  std::shared_ptr<DataPath> path = std::make_shared<DataPath>();
  std::shared_ptr<net::Conn> stream;
  std::unique_ptr<net::Conn> gw;
  std::unique_ptr<net::BufferedReader> gwReader;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<Upstream> upstream;
};

TEST(Downstream, FramesFromTheGateway) {
  const Bytes p20 = Packet(20, 2), p40 = Packet(40, 4), p100 = Packet(100, 1),
              p1400 = Packet(1400, 7), big = Packet(65535, 9);
  struct Case {
    const char* name;
    Bytes wire;
    bool gatewayCloses;
    std::vector<Bytes> written;  // packets the adapter got
    Bytes replies;               // what the client sent back
    const char* drop;
    std::uint64_t rx;
    bool failWrites = false;
  } cases[] = {
      {"data frames reach the adapter in order",
       Cat({F(frameData, p100), F(frameData, p1400), F(frameData, big), F(frameDisconnect)}),
       false, {p100, p1400, big}, {}, "disconnected by server", 100 + 1400 + 65535},
      {"an empty data frame writes nothing",
       Cat({F(frameData), F(frameData, p20), F(frameDisconnect)}), false, {p20}, {},
       "disconnected by server", 20},
      {"a dead-peer request gets exactly one empty type 4 frame",
       Cat({F(frameDPDRequest), F(frameDisconnect)}), false, {}, kDPDAnswer,
       "disconnected by server", 0},
      {"a dead-peer request with a payload gets the same answer",
       Cat({F(frameDPDRequest, Packet(3)), F(frameDisconnect)}), false, {}, kDPDAnswer,
       "disconnected by server", 0},
      {"other types are read whole and skipped",
       Cat({F(frameKeepalive, Packet(30)), F(10, Packet(25)), F(frameDPDResponse), F(1),
            F(200, Packet(21)), F(frameData, p40), F(frameDisconnect)}),
       false, {p40}, {}, "disconnected by server", 40},
      {"the server's disconnect ends the task",
       Cat({F(frameData, p40), F(frameDisconnect), F(frameData, p100), F(frameDPDRequest)}),
       false, {p40}, {}, "disconnected by server", 40},
      {"adapter write errors are ignored and still counted",
       Cat({F(frameData, p100), F(frameDPDRequest), F(frameDisconnect)}), false, {},
       kDPDAnswer, "disconnected by server", 100, true},
      {"bad magic", Cat({F(frameData, p20), Bytes{0x16, 0x03, 0x01, 0x00, 0x05, 0, 0, 0}}),
       false, {p20}, {}, "connection lost", 20},
      {"the gateway closes the stream", F(frameData, p40), true, {p40}, {}, "connection lost",
       40},
      {"the stream ends inside a frame", Cat({F(frameData, p40), Prefix(F(frameData, p100), 50)}),
       true, {p40}, {}, "connection lost", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.dev->FailWrites(c.failWrites);
    r.Send(c.wire);
    if (c.gatewayCloses) r.gw->Close();
    ASSERT_TRUE(r.reports.AwaitDrop(c.drop));
    EXPECT_EQ(r.dev->Written(), c.written);
    if (!c.gatewayCloses) {
      EXPECT_EQ(r.Drain(), c.replies);
    }
    EXPECT_EQ(r.Settled().rx, c.rx);
    r.Finish();
    EXPECT_EQ(r.reports.Drops(), std::vector<std::string>{c.drop});
  }
}

TEST(Downstream, SilenceIsALostConnection) {
  // The downstream task, and with it the silence's clock, starts inside the rig.
  const auto start = std::chrono::steady_clock::now();
  Rig r({.silence = 150ms, .writeLimit = 20s, .statsTick = 1s});
  ASSERT_TRUE(r.reports.AwaitDrop("connection lost"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(Downstream, EveryFrameRenewsTheReadDeadline) {
  Rig r({.silence = 600ms, .writeLimit = 20s, .statsTick = 1s});
  // Ten frames 100 ms apart keep the stream alive for far longer than one silence period.
  const Bytes kinds[] = {F(frameKeepalive), F(frameDPDResponse), F(10, Packet(4)), F(frameData)};
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    last = std::chrono::steady_clock::now();
    r.Send(kinds[i % 4]);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(r.reports.Drops().empty());
  ASSERT_TRUE(r.reports.AwaitDrop("connection lost"));
  EXPECT_GE(std::chrono::steady_clock::now() - last, 600ms);
}

// A stop ends the reads that it makes fail: that is no drop.
TEST(Downstream, AStopIsNoDrop) {
  Rig r;
  r.transport->Stop();
  EXPECT_TRUE(r.reports.Drops().empty());
  auto w = r.stream->Write(Packet(8));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(core::ErrorKind::kClosed)) << w.error().text();
}

// A probe asks the gateway for a sign of life: one dead-peer request, with no payload. (That a
// silent gateway then ends the session within the probe time is seen with real streams, in
// the namespace lab.)
TEST(Downstream, AProbeSendsOneDeadPeerRequest) {
  Rig r;
  r.transport->Probe(5s);
  auto f = r.Receive();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, frameDPDRequest);
  EXPECT_TRUE(f->payload.empty());
  EXPECT_FALSE(r.Receive(100ms).has_value());
}

// The TLS stream is the session's control channel: its end is a drop, also while QUIC carries
// the traffic, and the uplinks stay as they are for the lifecycle to stop.
TEST(Downstream, TheStreamEndingIsADropWhicheverUplinkCarriesTheTraffic) {
  for (const bool quicActive : {true, false}) {
    SCOPED_TRACE(quicActive ? "QUIC active" : "TCP active");
    Rig r;
    auto quic = std::make_shared<FakeUplink>(false);
    if (quicActive) {
      ASSERT_TRUE(r.path->Activate(quic));
    }
    const auto active = r.path->Active();
    const auto standby = r.path->Standby();
    r.gw->Close();
    ASSERT_TRUE(r.reports.AwaitDrop("connection lost"));
    EXPECT_EQ(r.path->Active(), active);
    EXPECT_EQ(r.path->Standby(), standby);
    r.Finish();
    EXPECT_EQ(r.reports.Drops().size(), 1u);
  }
}

TEST(Upstream, AdapterPacketsGoUpAsDataFrames) {
  struct Case {
    const char* name;
    std::vector<std::size_t> read;  // packet sizes the adapter hands out
    std::vector<std::size_t> sent;  // data frames the gateway gets
  } cases[] = {
      {"19 bytes is too short, 20 is enough", {19, 20}, {20}},
      {"empty and tiny reads are skipped", {0, 1, 19, 21}, {21}},
      {"full-sized and largest packets", {1400, 65535, 20}, {1400, 65535, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.StartUpstream();
    std::uint8_t seed = 1;
    std::vector<Bytes> want;
    std::uint64_t wantTx = 0;
    for (std::size_t n : c.read) {
      Bytes p = Packet(n, seed++);
      if (n >= 20) {
        want.push_back(p);
        wantTx += n;
      }
      r.dev->Inject(p);
    }
    ASSERT_TRUE(r.dev->WaitIdle());
    std::vector<Bytes> got;
    while (auto f = r.Receive(100ms)) {
      EXPECT_EQ(f->type, frameData);
      got.push_back(f->payload);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.Settled().tx, wantTx);
    EXPECT_TRUE(r.reports.Drops().empty());
  }
}

// Passes a stream through, counting the writes on it.
class CountingConn final : public net::Conn {
 public:
  explicit CountingConn(std::unique_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return inner_->Read(buf); }
  core::Status Write(std::span<const std::uint8_t> data) override {
    writes.fetch_add(1);
    return inner_->Write(data);
  }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }
  void Close() override { inner_->Close(); }
  std::optional<net::SocketAddr> RemoteAddr() const override { return inner_->RemoteAddr(); }

  std::atomic<int> writes{0};

 private:
  const std::unique_ptr<net::Conn> inner_;
};

TEST(Upstream, PacketsQueuedOnTheAdapterGoUpInOneWriteAndALonePacketAtOnce) {
  auto [client, gateway] = net::Pipe(1 << 20);
  auto stream = std::make_shared<CountingConn>(std::move(client));
  auto dev = std::make_shared<testing::RecordingDevice>();
  auto path = std::make_shared<DataPath>();
  Reports reports;
  auto transport = Transport::Start(stream, std::make_unique<net::BufferedReader>(*stream), dev,
                                    path, Quick(), reports.Sink());
  // A burst: ten full-sized packets queued before the reader looks.
  std::vector<Bytes> want;
  for (std::uint8_t i = 0; i < 10; ++i) want.push_back(Packet(1400, i));
  for (const Bytes& p : want) dev->Inject(p);
  auto upstream = Upstream::Start(dev, path);
  ASSERT_TRUE(dev->WaitIdle());
  EXPECT_EQ(stream->writes.load(), 1);

  want.push_back(Packet(60, 99));
  dev->Inject(want.back());
  ASSERT_TRUE(dev->WaitIdle());
  EXPECT_EQ(stream->writes.load(), 2) << "a lone packet waits for no company";

  net::BufferedReader reader(*gateway);
  gateway->SetReadDeadline(net::After(5s));
  for (const Bytes& p : want) {
    auto f = testing::ReadOneFrame(reader);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->type, frameData);
    EXPECT_EQ(f->payload, p);
  }
  transport->Signal();
  (void)dev->Close();
  transport->CloseStream();
  transport->Wait();
  upstream->Wait();
}

TEST(Upstream, PacketsWithoutAnUplinkAreDroppedSilently) {
  Rig r;
  r.StartUpstream();
  const auto standby = r.path->Standby();
  r.path->Detach();  // as while reconnecting
  r.dev->Inject(Packet(100, 1));
  ASSERT_TRUE(r.dev->WaitIdle());
  r.path->Attach(standby, r.reports.PathSink());
  r.dev->Inject(Packet(60, 2));
  auto f = r.Receive();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, Packet(60, 2));
  EXPECT_EQ(r.Settled().tx, 60u);
  EXPECT_TRUE(r.reports.Drops().empty());
}

TEST(Upstream, FailingUplinkFallsBackToTheTcpStandby) {
  struct Case {
    const char* name;
    bool quic;           // a QUIC uplink is active
    bool quicFails;
    bool tcpStalls;      // the gateway stops reading the TLS stream
    bool viaTcp;         // the gateway receives the packet as a data frame
    std::size_t changes;  // reports that the traffic moved to the standby
    const char* drop;    // or nullptr
    bool tcpActiveAfter;
  } cases[] = {
      {"QUIC carries the packet", true, false, false, false, 0, nullptr, false},
      {"QUIC fails: the standby resends it", true, true, false, true, 1, nullptr, true},
      {"QUIC fails and the standby stalls", true, true, true, false, 1, "tunnel write", true},
      {"TCP alone stalls", false, false, true, false, 0, "tunnel write", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 64-byte stream buffer that nobody empties makes a 108-byte frame write wait for its
    // deadline.
    Rig r({.silence = 20s, .writeLimit = 100ms, .statsTick = 10ms}, c.tcpStalls ? 64 : 1 << 20);
    auto quic = std::make_shared<FakeUplink>(c.quicFails);
    if (c.quic) {
      ASSERT_TRUE(r.path->Activate(quic));
    }
    const auto tcp = r.path->Standby();
    r.StartUpstream();
    const Bytes packet = Packet(100, 5);
    r.dev->Inject(packet);
    ASSERT_TRUE(r.dev->WaitIdle());

    if (c.quic) {
      EXPECT_EQ(quic->Sent(), std::vector<Bytes>{packet});
    }
    if (!c.tcpStalls) {
      auto f = r.Receive(c.viaTcp ? 5s : 100ms);
      EXPECT_EQ(f.has_value(), c.viaTcp);
      if (f) {
        EXPECT_EQ(f->payload, packet);
      }
    }
    if (c.drop != nullptr) {
      ASSERT_TRUE(r.reports.AwaitDrop(c.drop));
    }
    EXPECT_EQ(r.reports.UplinkChanges(), c.changes);
    EXPECT_EQ(r.path->Active(), c.tcpActiveAfter ? tcp : quic);
    const bool counted = c.drop == nullptr;
    EXPECT_EQ(r.Settled().tx, counted ? packet.size() : 0u);
    EXPECT_EQ(r.reports.Drops().size(), c.drop ? 1u : 0u);
  }
}

// A stop that clears the uplinks while a send is failing: the upstream task must not put the
// old standby back as the active uplink, or packets would go to a stream being closed.
TEST(Upstream, AFallbackNeverRestoresAnUplinkThatWasClearedMeanwhile) {
  Rig r;
  class ClearingUplink final : public uplink {
   public:
    explicit ClearingUplink(DataPath& p) : p_(p) {}
    core::Status sendPacket(std::span<const std::uint8_t>) override {
      p_.Detach();  // the transport is being taken down right now
      return core::Fail("quic: send datagram: connection closed");
    }

   private:
    DataPath& p_;
  };
  ASSERT_TRUE(r.path->Activate(std::make_shared<ClearingUplink>(*r.path)));
  ASSERT_NE(r.path->Standby(), nullptr);
  r.StartUpstream();
  r.dev->Inject(Packet(100, 5));
  ASSERT_TRUE(r.dev->WaitIdle());
  EXPECT_EQ(r.path->Active(), nullptr);
  EXPECT_FALSE(r.Receive(100ms).has_value()) << "the packet went to the cleared standby";
  EXPECT_TRUE(r.reports.Drops().empty());
}

// Data frames from the upstream task and dead-peer answers from the downstream task share the
// stream; the write lock keeps every frame whole.
TEST(Upstream, FramesFromTwoTasksNeverInterleave) {
  Rig r;
  r.StartUpstream();
  constexpr int kPackets = 600, kRequests = 200;
  std::thread gatewayWriter([&] {
    for (int i = 0; i < kRequests; ++i) r.Send(F(frameDPDRequest));
  });
  for (int i = 0; i < kPackets; ++i) {
    r.dev->Inject(Packet(20 + (i * 37) % 1500, static_cast<std::uint8_t>(i)));
  }
  int data = 0, answers = 0;
  while (data < kPackets || answers < kRequests) {
    auto f = r.Receive();
    ASSERT_TRUE(f) << data << " data frames, " << answers << " answers";
    if (f->type == frameDPDResponse) {
      EXPECT_TRUE(f->payload.empty());
      answers++;
    } else {
      ASSERT_EQ(f->type, frameData);
      ASSERT_EQ(f->payload, Packet(20 + (data * 37) % 1500, static_cast<std::uint8_t>(data)));
      data++;
    }
  }
  gatewayWriter.join();
}

TEST(Stats, TickWithoutTrafficReportsZeros) {
  Rig r;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (r.reports.Ticks().size() < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  const auto ticks = r.reports.Ticks();
  ASSERT_GE(ticks.size(), 3u);
  for (const auto& t : ticks) {
    EXPECT_EQ(t.rxRate, 0u);
    EXPECT_EQ(t.txRate, 0u);
    EXPECT_EQ(t.rx, 0u);
    EXPECT_EQ(t.tx, 0u);
  }
}

TEST(Stats, RatesAddUpToTheCounters) {
  Rig r;
  r.StartUpstream();
  for (int i = 0; i < 5; ++i) {
    r.Send(F(frameData, Packet(100)));
    r.dev->Inject(Packet(200));
    std::this_thread::sleep_for(15ms);  // spread over several ticks
  }
  const auto end = std::chrono::steady_clock::now() + 5s;
  auto total = [&] {
    const auto ticks = r.reports.Ticks();
    return ticks.empty() ? Transport::Tick{} : ticks.back();
  };
  while ((total().rx != 500 || total().tx != 1000) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  std::uint64_t rx = 0, tx = 0;
  for (const auto& t : r.reports.Ticks()) {
    rx += t.rxRate;
    tx += t.txRate;
  }
  EXPECT_EQ(total().rx, 500u);
  EXPECT_EQ(total().tx, 1000u);
  EXPECT_EQ(rx, 500u);
  EXPECT_EQ(tx, 1000u);
}

// The stop signal alone ends a transport's tasks: the stats task at once, the downstream task
// at its next frame.
TEST(Stats, StopSignalEndsTheTransportTasks) {
  Rig r;
  ASSERT_TRUE(r.reports.NextTick());
  r.transport->Signal();
  r.Send(F(frameKeepalive));
  auto ended = std::async(std::launch::async, [&] { r.transport->Wait(); });
  if (ended.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the tasks did not end on the stop signal";
    std::abort();  // the rig cannot be taken apart under its tasks
  }
  EXPECT_TRUE(r.reports.Drops().empty());
}

}  // namespace
}  // namespace hushway::engine
