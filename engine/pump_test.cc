// The packet tasks over an in-memory stream pair and a recording adapter: the test plays the
// gateway on the far end of the stream.
#include "engine/pump.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/cstp.h"
#include "engine/engine.h"
#include "engine/net/pipe.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_device.h"
#include "tests/support/snapshot_recorder.h"
#include "tests/support/read_frame.h"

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

// The messages of the captured log, without their timestamps ("YYYY/MM/DD HH:MM:SS.uuuuuu ").
std::vector<std::string> Messages(const testing::LogCapture& log) {
  std::vector<std::string> out;
  std::istringstream in(log.Text());
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(27));
  return out;
}

std::size_t Logged(const testing::LogCapture& log, const std::string& message) {
  std::size_t n = 0;
  for (const auto& m : Messages(log)) n += m == message;
  return n;
}

bool WaitLogged(const testing::LogCapture& log, const std::string& message) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (Logged(log, message) == 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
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

// One engine with a running transport: the client end of a stream pair (with the downstream
// task on it), the gateway end for the test, a recording adapter, the published snapshots
// and the log.
struct Rig {
  explicit Rig(PumpTimings t = Quick(), std::size_t capacity = 1 << 20,
               const std::string& state = kConnected)
      : engine(std::make_unique<Engine>(nullptr, Config{}, t)) {
    engine->SetOnUpdate(rec.Observer());
    engine->setStateReason(state, "", "");
    auto [client, gateway] = net::Pipe(capacity);
    stream = std::move(client);
    gw = std::move(gateway);
    gwReader = std::make_unique<net::BufferedReader>(*gw);
    EXPECT_TRUE(
        engine->runTunnel(stream, std::make_unique<net::BufferedReader>(*stream), dev, stop));
  }
  ~Rig() { Finish(); }

  // Stops every task as a teardown would and waits for them (the engine's destructor waits).
  void Finish() {
    stop->Signal();
    stream->Close();
    (void)dev->Close();
    engine.reset();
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

  // A snapshot whose counters were read after this call began.
  Snapshot Settled() {
    const std::size_t n = rec.Count();
    auto s = rec.WaitFor([](const Snapshot&) { return true; }, n + 1);
    EXPECT_TRUE(s) << "no stats tick";
    return s.value_or(Snapshot{});
  }

  // How often Protocol changed to `protocol` in the published snapshots.
  std::size_t ProtocolChanges(const std::string& protocol) {
    std::size_t n = 0;
    std::string prev;
    for (const auto& s : rec.All()) {
      n += s.Protocol == protocol && prev != protocol;
      prev = s.Protocol;
    }
    return n;
  }

  testing::LogCapture log;
  testing::SnapshotRecorder rec;
  std::shared_ptr<testing::RecordingDevice> dev = std::make_shared<testing::RecordingDevice>();
  std::shared_ptr<core::StopSignal> stop = std::make_shared<core::StopSignal>();
  std::unique_ptr<Engine> engine;
  std::shared_ptr<net::Conn> stream;
  std::unique_ptr<net::Conn> gw;
  std::unique_ptr<net::BufferedReader> gwReader;
};

TEST(Tunnel, NothingStartsOnATransportATeardownAlreadyStopped) {
  Engine engine(nullptr, Config{}, PumpTimings{});
  auto [client, gateway] = net::Pipe(1024);
  std::shared_ptr<net::Conn> stream = std::move(client);
  auto stop = std::make_shared<core::StopSignal>();
  stop->Signal();
  EXPECT_FALSE(engine.runTunnel(stream, std::make_unique<net::BufferedReader>(*stream),
                                std::make_shared<testing::RecordingDevice>(), stop));
  EXPECT_EQ(engine.getUplink(), nullptr);
}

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
    r.engine->startStats(r.stop);
    r.dev->FailWrites(c.failWrites);
    r.Send(c.wire);
    if (c.gatewayCloses) r.gw->Close();
    ASSERT_TRUE(WaitLogged(r.log, std::string("drop: ") + c.drop));
    EXPECT_EQ(r.dev->Written(), c.written);
    if (!c.gatewayCloses) {
      EXPECT_EQ(r.Drain(), c.replies);
    }
    EXPECT_EQ(r.Settled().RxBytes, c.rx);
    r.Finish();
    EXPECT_EQ(Messages(r.log), std::vector<std::string>{std::string("drop: ") + c.drop});
  }
}

TEST(Downstream, SilenceIsALostConnection) {
  // The downstream task, and with it the silence's clock, starts inside the rig.
  const auto start = std::chrono::steady_clock::now();
  Rig r({.silence = 150ms, .writeLimit = 20s, .statsTick = 1s});
  ASSERT_TRUE(WaitLogged(r.log, "drop: connection lost"));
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
  EXPECT_EQ(Logged(r.log, "drop: connection lost"), 0u);
  ASSERT_TRUE(WaitLogged(r.log, "drop: connection lost"));
  EXPECT_GE(std::chrono::steady_clock::now() - last, 600ms);
}

TEST(Downstream, DropReportsCountOnlyWhileConnected) {
  struct Case {
    const char* state;
    bool reported;
  } cases[] = {{kConnected, true}, {kConnecting, false}, {kReconnecting, false},
               {kError, false}, {kDisconnected, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Rig r(Quick(), 1 << 20, c.state);
    r.gw->Close();
    r.engine.reset();  // returns once the downstream task has ended by itself
    EXPECT_EQ(Logged(r.log, "drop: connection lost"), c.reported ? 1u : 0u);
  }
}

// When QUIC carries the traffic, the TLS stream is only the standby: its end is not a drop.
TEST(Downstream, StandbyStreamEndingWhileQuicCarriesTraffic) {
  struct Case {
    const char* name;
    bool quicActive;
    std::size_t drops;
    bool standbyLeft;
  } cases[] = {{"QUIC active: standby cleared, no drop", true, 0, false},
               {"TCP active: a drop", false, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto quic = std::make_shared<FakeUplink>(false);
    if (c.quicActive) r.engine->setUplink(quic);
    const auto active = r.engine->getUplink();
    r.gw->Close();
    if (c.quicActive) {
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (r.engine->tcpStandby() != nullptr && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
      }
    } else {
      ASSERT_TRUE(WaitLogged(r.log, "drop: connection lost"));
    }
    // After a drop the uplinks are drop recovery's to clear.
    if (c.drops == 0) {
      EXPECT_EQ(r.engine->tcpStandby() != nullptr, c.standbyLeft);
      EXPECT_EQ(r.engine->getUplink(), active);
    }
    r.engine.reset();  // the downstream task has ended when this returns
    EXPECT_EQ(Logged(r.log, "drop: connection lost"), c.drops);
    if (c.quicActive) {
      // The engine closed its side of the dead stream.
      auto w = r.stream->Write(Packet(8));
      ASSERT_FALSE(w);
      EXPECT_TRUE(w.error().Is(core::ErrorKind::kClosed)) << w.error().text();
    }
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
    r.engine->startUpstream(r.dev);
    r.engine->startStats(r.stop);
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
    EXPECT_EQ(r.Settled().TxBytes, wantTx);
    EXPECT_TRUE(Messages(r.log).empty());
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
  Engine engine(nullptr, Config{}, Quick());
  auto [client, gateway] = net::Pipe(1 << 20);
  auto stream = std::make_shared<CountingConn>(std::move(client));
  auto dev = std::make_shared<testing::RecordingDevice>();
  auto stop = std::make_shared<core::StopSignal>();
  ASSERT_TRUE(engine.runTunnel(stream, std::make_unique<net::BufferedReader>(*stream), dev, stop));
  // A burst: ten full-sized packets queued before the reader looks.
  std::vector<Bytes> want;
  for (std::uint8_t i = 0; i < 10; ++i) want.push_back(Packet(1400, i));
  for (const Bytes& p : want) dev->Inject(p);
  engine.startUpstream(dev);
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
  stop->Signal();
  stream->Close();
  (void)dev->Close();
}

TEST(Upstream, PacketsWithoutAnUplinkAreDroppedSilently) {
  Rig r;
  r.engine->startUpstream(r.dev);
  r.engine->startStats(r.stop);
  const auto standby = r.engine->tcpStandby();
  r.engine->setUplink(nullptr);  // as while reconnecting
  r.dev->Inject(Packet(100, 1));
  ASSERT_TRUE(r.dev->WaitIdle());
  r.engine->setUplink(standby);
  r.dev->Inject(Packet(60, 2));
  auto f = r.Receive();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, Packet(60, 2));
  EXPECT_EQ(r.Settled().TxBytes, 60u);
  EXPECT_TRUE(Messages(r.log).empty());
}

TEST(Upstream, StartingTheUpstreamTaskTwiceKeepsOneReader) {
  Rig r;
  r.engine->startUpstream(r.dev);
  r.engine->startUpstream(r.dev);
  for (std::uint8_t i = 0; i < 50; ++i) r.dev->Inject(Packet(30, i));
  for (std::uint8_t i = 0; i < 50; ++i) {
    auto f = r.Receive();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->payload, Packet(30, i)) << "packet " << int{i} << " out of order";
  }
}

TEST(Upstream, FailingUplinkFallsBackToTheTcpStandby) {
  struct Case {
    const char* name;
    bool quic;           // a QUIC uplink is active
    bool quicFails;
    bool standbyGone;    // the TLS stream died earlier while QUIC carried traffic
    bool tcpStalls;      // the gateway stops reading the TLS stream
    bool viaTcp;         // the gateway receives the packet as a data frame
    std::size_t tcpPublications;  // snapshots published with Protocol "TCP"
    const char* drop;    // or nullptr
    bool tcpActiveAfter;
  } cases[] = {
      {"QUIC carries the packet", true, false, false, false, false, 0, nullptr, false},
      {"QUIC fails: the standby resends it", true, true, false, false, true, 1, nullptr, true},
      {"QUIC fails with no standby", true, true, true, false, false, 0, "tunnel write", false},
      {"QUIC fails and the standby stalls", true, true, false, true, false, 1, "tunnel write",
       true},
      {"TCP alone stalls", false, false, false, true, false, 0, "tunnel write", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 64-byte stream buffer that nobody empties makes a 108-byte frame write wait for its
    // deadline.
    Rig r({.silence = 20s, .writeLimit = 100ms, .statsTick = 10ms}, c.tcpStalls ? 64 : 1 << 20);
    auto quic = std::make_shared<FakeUplink>(c.quicFails);
    if (c.quic) r.engine->setUplink(quic);
    if (c.standbyGone) {
      r.gw->Close();
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (r.engine->tcpStandby() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(r.engine->tcpStandby(), nullptr);
    }
    const auto tcp = r.engine->tcpStandby();
    r.engine->startUpstream(r.dev);
    r.engine->startStats(r.stop);
    const Bytes packet = Packet(100, 5);
    r.dev->Inject(packet);
    ASSERT_TRUE(r.dev->WaitIdle());

    if (c.quic) {
      EXPECT_EQ(quic->Sent(), std::vector<Bytes>{packet});
    }
    if (!c.tcpStalls && !c.standbyGone) {
      auto f = r.Receive(c.viaTcp ? 5s : 100ms);
      EXPECT_EQ(f.has_value(), c.viaTcp);
      if (f) {
        EXPECT_EQ(f->payload, packet);
      }
    }
    EXPECT_EQ(r.ProtocolChanges("TCP"), c.tcpPublications);
    if (c.drop != nullptr) {
      // After a drop the uplinks are drop recovery's to clear.
    } else if (c.tcpActiveAfter) {
      EXPECT_EQ(r.engine->getUplink(), tcp);
    } else {
      EXPECT_EQ(r.engine->getUplink(), quic);
    }
    const bool counted = c.drop == nullptr;
    EXPECT_EQ(r.Settled().TxBytes, counted ? packet.size() : 0u);
    EXPECT_EQ(Logged(r.log, "drop: tunnel write"), c.drop ? 1u : 0u);
  }
}

// A soft stop that clears the uplinks while a send is failing: the upstream task must not put
// the old standby back as the active uplink, or packets would go to a stream being closed.
TEST(Upstream, AFallbackNeverRestoresAnUplinkThatWasClearedMeanwhile) {
  Rig r;
  class ClearingUplink final : public uplink {
   public:
    explicit ClearingUplink(Engine& e) : e_(e) {}
    core::Status sendPacket(std::span<const std::uint8_t>) override {
      e_.setUplink(nullptr);  // the transport is being taken down right now
      return core::Fail("quic: send datagram: connection closed");
    }

   private:
    Engine& e_;
  };
  r.engine->setUplink(std::make_shared<ClearingUplink>(*r.engine));
  ASSERT_NE(r.engine->tcpStandby(), nullptr);
  r.engine->startUpstream(r.dev);
  r.dev->Inject(Packet(100, 5));
  ASSERT_TRUE(r.dev->WaitIdle());
  EXPECT_EQ(r.engine->getUplink(), nullptr);
  EXPECT_FALSE(r.Receive(100ms).has_value()) << "the packet went to the cleared standby";
  EXPECT_EQ(Logged(r.log, "drop: tunnel write"), 0u);
}

// Data frames from the upstream task and dead-peer answers from the downstream task share the
// stream; the write lock keeps every frame whole.
TEST(Upstream, FramesFromTwoTasksNeverInterleave) {
  Rig r;
  r.engine->startUpstream(r.dev);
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

TEST(Stats, TickWithoutTrafficPublishesZeroRatesAndOneMoreSecond) {
  Rig r;
  const std::size_t from = r.rec.Count();
  r.engine->startStats(r.stop);
  ASSERT_TRUE(r.rec.WaitCount(from + 3));
  const auto all = r.rec.All();
  for (std::size_t i = 0; i < 3; ++i) {
    const Snapshot& s = all[from + i];
    EXPECT_EQ(s.SessionSecs, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(s.RxRate, 0u);
    EXPECT_EQ(s.TxRate, 0u);
    EXPECT_EQ(s.RxBytes, 0u);
    EXPECT_EQ(s.TxBytes, 0u);
    EXPECT_EQ(s.State, "connected");
  }
}

TEST(Stats, RatesAddUpToTheCounters) {
  Rig r;
  r.engine->startUpstream(r.dev);
  const std::size_t from = r.rec.Count();
  r.engine->startStats(r.stop);
  for (int i = 0; i < 5; ++i) {
    r.Send(F(frameData, Packet(100)));
    r.dev->Inject(Packet(200));
    std::this_thread::sleep_for(15ms);  // spread over several ticks
  }
  auto last = r.rec.WaitFor(
      [](const Snapshot& s) { return s.RxBytes == 500 && s.TxBytes == 1000; }, from);
  ASSERT_TRUE(last);
  std::uint64_t rx = 0, tx = 0;
  for (const auto& s : r.rec.All()) {
    if (s.SessionSecs == 0) continue;  // not a tick
    rx += s.RxRate;
    tx += s.TxRate;
    if (s.SessionSecs == last->SessionSecs) break;
  }
  EXPECT_EQ(rx, 500u);
  EXPECT_EQ(tx, 1000u);
}

// The stop signal alone ends a transport's tasks: the stats task at once, the downstream task
// at its next frame. The engine's destructor waits for both.
TEST(Stats, StopSignalEndsTheTransportTasks) {
  Rig r;
  r.engine->startStats(r.stop);
  ASSERT_TRUE(r.rec.WaitCount(r.rec.Count() + 2));
  r.stop->Signal();
  r.Send(F(frameKeepalive));
  auto ended = std::async(std::launch::async, [&] { r.engine.reset(); });
  if (ended.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the tasks did not end on the stop signal";
    std::abort();  // the engine cannot be destroyed under its tasks
  }
  EXPECT_EQ(Logged(r.log, "drop: connection lost"), 0u);
}

TEST(Stats, ObserverCallingSnapshotFromTheStatsTask) {
  Rig r;
  std::atomic<int> calls{0};
  Engine* e = r.engine.get();
  e->SetOnUpdate([&](const Snapshot& s) {
    const Snapshot now = e->Snapshot();  // the engine lock must be free here
    EXPECT_GE(now.SessionSecs, s.SessionSecs);
    calls++;
  });
  r.engine->startStats(r.stop);
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (calls.load() < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(calls.load(), 3);
}

}  // namespace
}  // namespace hushway::engine
