/*
 * Runs the Wintun device against an in-memory adapter layer, so neither the driver nor an adapter
 * is needed. The fake records the creation, session, wake and close calls in order and fails the
 * test when a packet or handle is used outside its life. Tests set its public fields to choose
 * errors, a full ring or a reported name, then drive the device and inspect `calls` and `inbound`.
 * One mutex and one condition variable tie the fake's reader, writers and test thread together, so
 * blocking is awaited rather than guessed with sleeps.
 */
#include "platform/windows/wintun_device.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace hushway::platform::windows {
namespace {

using Packet = std::vector<std::uint8_t>;

// The adapter layer in memory: packets the system sends out wait in `outbound` for Read;
// packets written land in `inbound` (or are dropped while the ring is "full"). Every call is
// checked against the adapter's and the session's life.
class FakeWintun : public WintunApi {
 public:
  core::Result<Adapter> CreateAdapter(const std::string& name, const std::string& type) override {
    std::lock_guard lock(mu_);
    // Logged before the error check, so a failed attempt shows in `calls` too.
    calls.push_back("create " + name + " " + type);
    if (createError) return core::Fail(*createError);
    adapterOpen = true;
    // The address of a member serves as the handle: it is non-null and unique to this fake, which
    // lets CloseAdapter check that it gets the same one back.
    return reinterpret_cast<Adapter>(&adapterOpen);
  }
  void CloseAdapter(Adapter a) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(a, reinterpret_cast<Adapter>(&adapterOpen));
    EXPECT_TRUE(adapterOpen);
    EXPECT_FALSE(sessionOpen) << "adapter closed under a live session";
    adapterOpen = false;
    calls.push_back("close adapter");
  }
  std::uint64_t GetAdapterLUID(Adapter) override { return 0x6b00000123; }
  core::Result<std::string> AdapterName(Adapter) override {
    if (!reportedName) return core::Fail("no such interface");
    return *reportedName;
  }
  core::Result<Session> StartSession(Adapter, std::uint32_t capacity) override {
    std::lock_guard lock(mu_);
    calls.push_back(fmt::format("start session {:#x}", capacity));
    if (sessionError) return core::Fail(*sessionError);
    sessionOpen = true;
    return reinterpret_cast<Session>(&sessionOpen);
  }
  void EndSession(Session) override {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(sessionOpen);
    // A reader still counted here would be waiting on a session that is going away. This catches a
    // Close that does not wait for the reader to leave.
    EXPECT_EQ(waiting_, 0) << "session ended under a blocked reader";
    sessionOpen = false;
    calls.push_back("end session");
  }
  core::Result<std::span<const std::uint8_t>> ReceivePacket(Session) override {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(sessionOpen);
    if (outbound.empty()) return core::Fail("no more items", core::ErrorKind::kWouldBlock);
    // Moving a vector keeps its buffer, so the bytes stay in place for the returned span after the
    // mutex is released, until ReleaseReceivePacket erases the entry.
    held_.push_back(std::move(outbound.front()));
    outbound.pop_front();
    return std::span<const std::uint8_t>(held_.back());
  }
  void ReleaseReceivePacket(Session, const std::uint8_t* p) override {
    std::lock_guard lock(mu_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      // Packets are recognised by the address of their bytes, so a release with any other pointer,
      // or a second release of the same packet, ends in the failure below.
      if (it->data() == p) {
        held_.erase(it);
        return;
      }
    }
    ADD_FAILURE() << "released a packet that was not received";
  }
  core::Result<std::uint8_t*> AllocateSendPacket(Session, std::uint32_t size) override {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(sessionOpen);
    // Tested before sendError, so a full ring wins when both are set.
    if (ringFull) return core::Fail("buffer overflow", core::ErrorKind::kWouldBlock);
    if (sendError) return core::Fail(*sendError);
    allocated_.push_back(Packet(size));
    return allocated_.back().data();
  }
  void SendPacket(Session, const std::uint8_t* p) override {
    std::lock_guard lock(mu_);
    for (auto it = allocated_.begin(); it != allocated_.end(); ++it) {
      if (it->data() == p) {
        // A packet reaches `inbound` only when it is sent, with whatever the writer copied into it
        // by then; an allocation alone leaves nothing there.
        inbound.push_back(std::move(*it));
        allocated_.erase(it);
        return;
      }
    }
    ADD_FAILURE() << "sent a packet that was not allocated";
  }
  void WaitForPacket(Session) override {
    std::unique_lock lock(mu_);
    // Counted and announced under mu_, which is given up only inside the wait below. A thread that
    // sees waiting_ above zero therefore knows that the reader is really blocked.
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return woken_ || !outbound.empty(); });
    --waiting_;
  }
  void Wake(Session) override {
    std::lock_guard lock(mu_);
    // Never reset, which keeps the interface's rule that a woken session stays woken.
    woken_ = true;
    calls.push_back("wake");
    cv_.notify_all();
  }

  // The system sends a packet into the tunnel.
  void Deliver(Packet p) {
    std::lock_guard lock(mu_);
    outbound.push_back(std::move(p));
    cv_.notify_all();
  }
  // Returns once a reader is blocked in WaitForPacket.
  void AwaitBlockedReader() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }

  // Unset means that the call succeeds; a value becomes the text of its failure.
  std::optional<std::string> createError, sessionError, sendError;
  std::optional<std::string> reportedName = "Hushway";
  bool ringFull = false;
  bool adapterOpen = false, sessionOpen = false;
  std::deque<Packet> outbound;
  std::vector<Packet> inbound;
  std::vector<std::string> calls;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> held_;       // list keeps data pointers stable
  std::deque<Packet> allocated_;  // ditto
  int waiting_ = 0;
  bool woken_ = false;
};

class WintunDeviceTest : public ::testing::Test {
 protected:
  // Records a failure and returns null when the device cannot be created.
  std::unique_ptr<engine::Device> Open() {
    auto dev = NewWintunDevice(api_, "Hushway");
    EXPECT_TRUE(dev.has_value());
    return dev ? std::move(*dev) : nullptr;
  }
  std::shared_ptr<FakeWintun> api_ = std::make_shared<FakeWintun>();
};

// The ring size in the log, 0x800000, is 8,388,608 bytes, or 8 MiB. The LUID is reached by a cast
// because the factory returns a plain engine::Device.
TEST_F(WintunDeviceTest, CreatesAWireGuardTypeAdapterWithAnEightMebibyteRing) {
  auto dev = Open();
  ASSERT_TRUE(dev);
  EXPECT_EQ(api_->calls,
            (std::vector<std::string>{"create Hushway WireGuard", "start session 0x800000"}));
  EXPECT_EQ(dev->Name(), "Hushway");
  EXPECT_EQ(dynamic_cast<engine::luidProvider&>(*dev).LUID(), 0x6b00000123u);
}

TEST_F(WintunDeviceTest, NameIsTheReportedOneOrTheRequestedOne) {
  struct Case {
    std::optional<std::string> reported;
    const char* want;
  };
  // The cases are a name that differs from the requested one and is taken over, an empty name, and
  // a failed query; the last two fall back to "Hushway".
  const Case cases[] = {{"Hushway 2", "Hushway 2"}, {"", "Hushway"}, {std::nullopt, "Hushway"}};
  for (const Case& c : cases) {
    auto api = std::make_shared<FakeWintun>();
    api->reportedName = c.reported;
    auto dev = NewWintunDevice(api, "Hushway");
    ASSERT_TRUE(dev.has_value());
    EXPECT_EQ((*dev)->Name(), c.want);
  }
}

TEST_F(WintunDeviceTest, FailuresCarryTheirTextsAndLeaveNothingOpen) {
  api_->createError = "Unable to load library: The specified module could not be found.";
  auto dev = NewWintunDevice(api_, "Hushway");
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().text(),
            "Error creating interface: Unable to load library: The specified module could not be "
            "found.");
  // Nothing was created, so neither a session start nor a close may follow.
  EXPECT_EQ(api_->calls, std::vector<std::string>{"create Hushway WireGuard"});

  auto api = std::make_shared<FakeWintun>();
  api->sessionError = "Access is denied.";
  dev = NewWintunDevice(api, "Hushway");
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().text(), "Error starting session: Access is denied.");
  // Here the adapter did exist when the session failed, so the factory has to close it again.
  EXPECT_FALSE(api->adapterOpen);
  EXPECT_EQ(api->calls.back(), "close adapter");
}

TEST_F(WintunDeviceTest, EachReadReturnsOnePacket) {
  auto dev = Open();
  api_->Deliver(Packet(20, 0x45));
  api_->Deliver(Packet(1500, 0x60));
  // Large enough for any IPv4 packet, whose total length is a 16-bit number.
  std::vector<std::uint8_t> buf(65535);
  auto n = dev->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 20u);
  // Index 19 is the last byte of the 20-byte packet, so the whole packet was copied, not just its
  // start.
  EXPECT_EQ(buf[19], 0x45);
  n = dev->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1500u);
  EXPECT_EQ(buf[1499], 0x60);
}

TEST_F(WintunDeviceTest, QueuedPacketsAreTakenWithoutWaitingAndNoneAnswersZero) {
  auto dev = Open();
  api_->Deliver(Packet(40, 0x45));
  std::vector<std::uint8_t> buf(65535);
  auto n = dev->ReadWaiting(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 40u);
  EXPECT_EQ(buf[39], 0x45);
  // The only packet is gone, so the answer is a successful 0 and not an error; after Close the
  // same call fails with kClosed instead.
  n = dev->ReadWaiting(buf);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 0u);
  (void)dev->Close();
  EXPECT_TRUE(dev->ReadWaiting(buf).error().Is(core::ErrorKind::kClosed));
}

TEST_F(WintunDeviceTest, ReadWaitsForTheNextPacket) {
  auto dev = Open();
  std::thread sender([&] {
    // Delivers only once Read has found the ring empty and is waiting. Without this the packet
    // could already be queued, and the blocking path would go untested.
    api_->AwaitBlockedReader();
    // Braces make a packet of the three bytes 1, 2 and 3; the parentheses used elsewhere mean a
    // length and a fill value.
    api_->Deliver(Packet{1, 2, 3});
  });
  std::vector<std::uint8_t> buf(65535);
  auto n = dev->Read(buf);
  sender.join();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
}

TEST_F(WintunDeviceTest, APacketLargerThanTheBufferIsReleasedAndReported) {
  auto dev = Open();
  api_->Deliver(Packet(100));
  // 64 bytes for a packet of 100: the read fails instead of returning a shortened packet, and the
  // text names both sizes.
  std::vector<std::uint8_t> small(64);
  auto n = dev->Read(small);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "read from Hushway: a 100-byte packet does not fit in 64 bytes");
}

TEST_F(WintunDeviceTest, ConcurrentWritesEachDeliverOneWholePacket) {
  auto dev = Open();
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Lengths run from 20 to 26 bytes, and every byte holds the writer's number, so bytes from
        // two writers in one packet would show up as two distinct values.
        const Packet p(20 + i % 7, static_cast<std::uint8_t>(t));
        auto n = dev->Write(p);
        EXPECT_EQ(n.value_or(0), p.size());
      }
    });
  }
  for (auto& w : writers) w.join();
  // 4 writers with 200 packets each make 800; the count per writer below shows that none was lost
  // in favour of another.
  ASSERT_EQ(api_->inbound.size(), static_cast<std::size_t>(kThreads * kEach));
  std::map<std::uint8_t, int> perWriter;
  for (const Packet& p : api_->inbound) {
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(std::set<std::uint8_t>(p.begin(), p.end()).size(), 1u) << "a packet was mixed";
    ++perWriter[p[0]];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perWriter[static_cast<std::uint8_t>(t)], kEach);
}

TEST_F(WintunDeviceTest, AFullRingDropsThePacketWithoutAnError) {
  auto dev = Open();
  api_->ringFull = true;
  auto n = dev->Write(Packet(20));
  ASSERT_TRUE(n.has_value());
  // The full length is reported although nothing was sent, so the caller cannot tell a dropped
  // packet from a delivered one.
  EXPECT_EQ(*n, 20u);
  EXPECT_TRUE(api_->inbound.empty());

  api_->ringFull = false;
  // With the ring free again, the same write meets a failure of another kind, which must be passed
  // on with the device's name in front.
  api_->sendError = "The handle is invalid.";
  n = dev->Write(Packet(20));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "write to Hushway: The handle is invalid.");
}

TEST_F(WintunDeviceTest, CloseEndsABlockedReadThenTheSessionThenTheAdapter) {
  auto dev = Open();
  // Starts as a success, so the failure checked after the join can only come from the reader
  // thread.
  core::Result<std::size_t> result = 0;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(65535);
    result = dev->Read(buf);
  });
  // Ensures that Close meets a reader inside WaitForPacket, which is the case where waking it
  // before taking the lock matters.
  api_->AwaitBlockedReader();
  ASSERT_TRUE(dev->Close().has_value());
  reader.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(core::ErrorKind::kClosed));
  EXPECT_EQ(api_->calls,
            (std::vector<std::string>{"create Hushway WireGuard", "start session 0x800000", "wake",
                                      "end session", "close adapter"}));
  // Later calls fail without touching the ended session; a second Close does nothing.
  std::vector<std::uint8_t> buf(16);
  const auto read = dev->Read(buf);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(core::ErrorKind::kClosed));
  const auto written = dev->Write(buf);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().Is(core::ErrorKind::kClosed));
  ASSERT_TRUE(dev->Close().has_value());
  // Still the five calls listed above, so the second Close neither woke, ended nor closed anything
  // again.
  EXPECT_EQ(api_->calls.size(), 5u);
  // The LUID remains available after Close because the device answers from the value stored at
  // construction.
  EXPECT_EQ(dynamic_cast<engine::luidProvider&>(*dev).LUID(), 0x6b00000123u);
}

}  // namespace
}  // namespace hushway::platform::windows
