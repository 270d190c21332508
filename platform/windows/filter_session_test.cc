#include "platform/windows/filter_session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <numeric>
#include <regex>
#include <set>
#include <thread>

#include "platform/windows/testdata/recording_fwp.h"
#include "platform/windows/windows_error.h"

namespace hushway::platform::windows::wfp {
namespace {

core::IPAddr A(const char* s) { return *core::IPAddr::Parse(s); }

std::string Hex(const Guid& g) {
  std::string out;
  for (std::uint8_t b : g.bytes) out += fmt::format("{:02x}", b);
  return out;
}

using testing::FakeIdentity;
using testing::kAccessDenied;
using testing::RecordingFwp;

// Two routers, as the kill switch knows them.
const int kOlder = 0, kNewer = 0;

const std::vector<std::string> kEnableCalls = {
    "open Hushway / Hushway dynamic session dynamic=true timeout=0xffffffff",
    "begin",
    "provider Hushway / Hushway provider",
    "sublayer Hushway filters / Permissive and blocking filters weight=0xffff of-provider=true",
    R"(appid C:\Program Files\Hushway\hushway.exe)",
    "free",
    "filter x39",
    "commit",
};

class FilterSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingFwp> api_ = std::make_shared<RecordingFwp>();
  FakeIdentity identity_;
  FilterSession session_{api_, identity_};
  const std::vector<core::IPAddr> resolvers_ = {A("10.8.0.1"), A("fd00::1")};
};

TEST_F(FilterSessionTest, EnableAddsEverythingInOneTransaction) {
  ASSERT_TRUE(session_.Enable(0x8000001234, resolvers_, true, &kOlder).has_value());
  EXPECT_EQ(api_->Take(), kEnableCalls);
  EXPECT_TRUE(session_.IsOpen());
  EXPECT_EQ(api_->filters.front(), "Permit unrestricted outbound traffic for Hushway (IPv4)");
  EXPECT_EQ(api_->filters.back(), "Block all inbound (IPv6)");

  session_.Close(&kOlder);
  EXPECT_EQ(api_->Take(), std::vector<std::string>{"close"});
  EXPECT_FALSE(session_.IsOpen());
  session_.Close(&kOlder);  // nothing open: nothing to do
  EXPECT_EQ(api_->Take(), std::vector<std::string>{});
}

TEST_F(FilterSessionTest, EverySessionGetsNewKeys) {
  std::set<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(session_.Enable(1, {}, false, &kOlder).has_value());
    EXPECT_NE(api_->provider, api_->sublayer);
    keys.insert(Hex(api_->provider));
    keys.insert(Hex(api_->sublayer));
    // Version 4, RFC 4122 variant.
    EXPECT_EQ(api_->provider.bytes[7] >> 4, 4);
    EXPECT_EQ(api_->provider.bytes[8] >> 6, 2);
    session_.Close(&kOlder);
  }
  EXPECT_EQ(keys.size(), 6u);
}

TEST_F(FilterSessionTest, AnyFailureAbortsClosesAndLeavesTheKillSwitchOff) {
  struct Case {
    const char* failing;
    std::size_t filter;             // for "filter": which one fails
    std::vector<std::string> tail;  // the calls after the failing one
    std::string cause;              // empty: the system's text for the code
  };
  const Case cases[] = {
      {"open", 0, {}, ""},
      {"begin", 0, {"close"}, ""},
      {"provider", 0, {"abort", "close"}, ""},
      {"sublayer", 0, {"abort", "close"}, ""},
      {"appid", 0, {"abort", "close"}, ""},
      {"path", 0, {"abort", "close"}, "GetModuleFileNameW: The handle is invalid."},
      {"descriptor", 0, {"abort", "close"}, "open process token: Access is denied."},
      {"filter", 1, {"abort", "close"}, ""},
      {"filter", 39, {"abort", "close"}, ""},
      {"commit", 0, {"abort", "close"}, ""},
  };
  std::set<std::string> positions;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.failing, c.filter));
    auto api = std::make_shared<RecordingFwp>();
    FakeIdentity identity;
    api->failing = c.failing;
    api->failingFilter = c.filter;
    identity.failPath = std::string(c.failing) == "path";
    identity.failDescriptor = std::string(c.failing) == "descriptor";
    FilterSession session(api, identity);

    const auto st = session.Enable(0x8000001234, {A("10.8.0.1"), A("fd00::1")}, true, &kOlder);
    ASSERT_FALSE(st.has_value());
    const std::string& text = st.error().text();
    if (c.cause.empty()) {
      static const std::regex kWrapped(
          R"(Firewall error at (platform/windows/filter_session\.cc:\d+): (.*))");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(text, m, kWrapped)) << text;
      positions.insert(m[1]);
      EXPECT_EQ(m[2], WindowsError(kAccessDenied).text());
    } else {
      EXPECT_EQ(text, c.cause);  // not a Windows code: unchanged
    }
    const auto calls = api->Take();
    ASSERT_GE(calls.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - c.tail.size(), calls.end()), c.tail);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "commit"), std::string(c.failing) == "commit");
    EXPECT_FALSE(session.IsOpen());

    // The handle stayed empty: the next Enable goes through.
    api->failing.clear();
    identity.failPath = identity.failDescriptor = false;
    EXPECT_TRUE(session.Enable(0x8000001234, {}, true, &kOlder).has_value());
  }
  // Each step that met a Windows error names its own place.
  EXPECT_EQ(positions.size(), 7u);
}

std::vector<std::uint64_t> Ids(std::uint64_t first, std::size_t n) {
  std::vector<std::uint64_t> out(n);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// A rebuild for a new policy swaps the filters inside the open session: the old ones deleted
// and the new ones added between one begin and commit, so none is ever missing.
TEST_F(FilterSessionTest, ARebuildReplacesTheFiltersInOneTransaction) {
  ASSERT_TRUE(session_.Enable(0x8000001234, resolvers_, true, &kOlder).has_value());
  api_->Take();
  ASSERT_TRUE(session_.Enable(0x8000001234, {A("10.8.0.53")}, false, &kOlder).has_value());
  EXPECT_EQ(api_->Take(), (std::vector<std::string>{"begin", "delete x39",
                                                    R"(appid C:\Program Files\Hushway\hushway.exe)",
                                                    "free", "filter x33", "commit"}));
  EXPECT_EQ(api_->deleted, Ids(1001, 39));
  EXPECT_EQ(api_->open.size(), 1u);
  const std::vector<std::string> rebuilt(api_->filters.end() - 33, api_->filters.end());
  EXPECT_EQ(std::count(rebuilt.begin(), rebuilt.end(), "Allow DNS outbound (IPv6)"), 0);

  // And again: the filters of the rebuild are the ones the next one deletes.
  api_->deleted.clear();
  ASSERT_TRUE(session_.Enable(0x8000001234, resolvers_, true, &kOlder).has_value());
  EXPECT_EQ(api_->deleted, Ids(1040, 33));
  session_.Close(&kOlder);
  EXPECT_FALSE(session_.IsOpen());
}

TEST_F(FilterSessionTest, ANewerOwnerTakesTheFiltersOverInOneTransaction) {
  ASSERT_TRUE(session_.Enable(0x8000001234, resolvers_, true, &kOlder).has_value());
  api_->Take();
  const auto older = Ids(1001, 39);

  // Deleted and added between one begin and commit, in the session already open.
  ASSERT_TRUE(session_.Enable(0x8000005678, resolvers_, false, &kNewer).has_value());
  EXPECT_EQ(api_->Take(), (std::vector<std::string>{"begin", "delete x39",
                                                    R"(appid C:\Program Files\Hushway\hushway.exe)",
                                                    "free", "filter x35", "commit"}));
  EXPECT_EQ(api_->deleted, older);
  EXPECT_EQ(api_->open.size(), 1u);

  // The older owner's end leaves the newer filters.
  session_.Close(&kOlder);
  EXPECT_EQ(api_->Take(), std::vector<std::string>{});
  EXPECT_TRUE(session_.IsOpen());

  session_.Close(&kNewer);
  EXPECT_EQ(api_->Take(), std::vector<std::string>{"close"});
  EXPECT_FALSE(session_.IsOpen());
}

TEST_F(FilterSessionTest, AFailedReplacementLeavesThePreviousOwnersFilters) {
  struct Case {
    const char* failing;
    std::size_t nth;  // for "delete" and "filter": which one of the replacement fails
    bool aborted;     // begun, so aborted
  };
  const Case cases[] = {
      {"begin", 0, false}, {"delete", 1, true},  {"delete", 39, true}, {"appid", 0, true},
      {"filter", 1, true}, {"filter", 35, true}, {"commit", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.failing, c.nth));
    auto api = std::make_shared<RecordingFwp>();
    FakeIdentity identity;
    FilterSession session(api, identity);
    ASSERT_TRUE(session.Enable(1, resolvers_, true, &kOlder).has_value());
    const auto older = Ids(1001, api->filters.size());
    api->Take();

    api->failing = c.failing;
    api->failingDelete = c.nth;
    api->failingFilter = api->filters.size() + c.nth;
    ASSERT_FALSE(session.Enable(2, resolvers_, false, &kNewer).has_value());
    const auto calls = api->Take();
    EXPECT_EQ(calls.back() == "abort", c.aborted);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 0) << "the session stays open";

    // Still the older owner's, with its own filters: the newer owner cannot close it, and a
    // later replacement deletes the filters the older owner added.
    api->failing.clear();
    api->deleted.clear();
    session.Close(&kNewer);
    EXPECT_TRUE(session.IsOpen());
    ASSERT_TRUE(session.Enable(2, resolvers_, false, &kNewer).has_value());
    EXPECT_EQ(api->deleted, older);
  }
}

// Enables from several threads run one after another: one opens the session, each of the
// others replaces the filters of the one before.
TEST_F(FilterSessionTest, ConcurrentEnablesOpenOneSessionAndReplaceInTurn) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(session_.Enable(1, {}, false, &kOlder).has_value()); });
  }
  for (auto& t : threads) t.join();
  const auto calls = api_->Take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "commit"), 4);
  EXPECT_EQ(api_->open.size(), 1u);
  EXPECT_EQ(api_->deleted.size(), 3u * 31u);
}

}  // namespace
}  // namespace hushway::platform::windows::wfp
