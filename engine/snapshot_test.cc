#include "engine/snapshot.h"

#include <gtest/gtest.h>

namespace hushway::engine {
namespace {

TEST(Snapshot, NewSnapshotOmitsEmptyOptionalKeys) {
  EXPECT_EQ(core::json::Dump(ToJson(Snapshot{})),
            R"({"state":"disconnected","endpoint":"","assignedIp":"","serverIp":"",)"
            R"("protocol":"","tier":"","rxBytes":0,"txBytes":0,"rxRate":0,"txRate":0,)"
            R"("sessionSecs":0,"rateDownBps":0,"rateUpBps":0,"maxDevices":0,"blocking":false})");
}

TEST(Snapshot, RoundTripsEveryFieldAndReadsKeysInAnyCase) {
  Snapshot s{.State = kError, .Error = "login failed", .Endpoint = "vpn.example.com",
             .AssignedIP = "10.8.0.2", .ServerIP = "198.51.100.7", .Protocol = "UDP",
             .Tier = "pro", .RxBytes = 1, .TxBytes = 2, .RxRate = 3, .TxRate = 4,
             .SessionSecs = 5, .RateDownBps = 6, .RateUpBps = 7, .MaxDevices = 8,
             .Blocking = true, .Reason = "login_rejected", .Firewall = "full", .AdBlock = "on"};
  auto back = SnapshotFromJson(core::json::Json::parse(core::json::Dump(ToJson(s))));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  auto upper = SnapshotFromJson(core::json::Json::parse(R"({"STATE":"connected","AssignedIP":"x"})"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->State, "connected");
  EXPECT_EQ(upper->AssignedIP, "x");
  EXPECT_FALSE(SnapshotFromJson(core::json::Json::parse(R"({"rxBytes":"many"})")));
}

}  // namespace
}  // namespace hushway::engine
