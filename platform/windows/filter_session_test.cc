#include "platform/windows/filter_session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "platform/windows/windows_error.h"

namespace hushway::platform::windows::wfp {
namespace {

core::IPAddr A(const char* s) { return *core::IPAddr::Parse(s); }

std::string Hex(const Guid& g) {
  std::string out;
  for (std::uint8_t b : g.bytes) out += fmt::format("{:02x}", b);
  return out;
}

constexpr std::uint32_t kAccessDenied = 5;

// Records every call in order as a short line; the call named `failing` (and the
// `failingFilter`th filter for "filter") answers kAccessDenied.
class RecordingFwp : public FwpApi {
 public:
  std::uint32_t EngineOpen(const SessionSpec& s, Engine* engine) override {
    Record(fmt::format("open {} / {} dynamic={} timeout={:#x}", s.name, s.description, s.dynamic,
                       s.txnWaitTimeoutMs));
    if (failing == "open") return kAccessDenied;
    *engine = reinterpret_cast<Engine>(++nextEngine_);
    return 0;
  }
  std::uint32_t EngineClose(Engine) override { return Answer("close"); }
  std::uint32_t TransactionBegin(Engine) override { return Answer("begin"); }
  std::uint32_t TransactionCommit(Engine) override { return Answer("commit"); }
  std::uint32_t TransactionAbort(Engine) override { return Answer("abort"); }
  std::uint32_t ProviderAdd(Engine, const ProviderSpec& p) override {
    provider = p.key;
    return Answer("provider", fmt::format(" {} / {}", p.name, p.description));
  }
  std::uint32_t SubLayerAdd(Engine, const SubLayerSpec& s) override {
    sublayer = s.key;
    return Answer("sublayer", fmt::format(" {} / {} weight={:#x} of-provider={}", s.name,
                                          s.description, s.weight, s.providerKey == provider));
  }
  std::uint32_t FilterAdd(Engine, const Filter& f, const BaseObjects& base) override {
    EXPECT_EQ(base.provider, provider);
    EXPECT_EQ(base.filters, sublayer);
    filters.push_back(f.name);
    if (failing == "filter" && filters.size() == failingFilter) return Answer("filter", "", true);
    return Answer("filter", "", false);
  }
  std::uint32_t GetAppIdFromFileName(const std::string& path, AppIdBlob* appId) override {
    const auto rc = Answer("appid", " " + path);
    if (rc == 0) *appId = {blob_, sizeof blob_, blob_};
    return rc;
  }
  void FreeMemory(AppIdBlob appId) override {
    EXPECT_EQ(appId.owner, blob_);
    Record("free");
  }

  // The lines recorded, filters folded into one "filter xN" line per run.
  std::vector<std::string> Take() { return std::exchange(calls_, {}); }

  std::string failing;
  std::size_t failingFilter = 0;
  Guid provider, sublayer;
  std::vector<std::string> filters;

 private:
  void Record(std::string line) {
    if (line == "filter" && !calls_.empty() && calls_.back().rfind("filter x", 0) == 0) {
      calls_.back() = fmt::format("filter x{}", std::stoi(calls_.back().substr(8)) + 1);
      return;
    }
    calls_.push_back(line == "filter" ? "filter x1" : line);
  }
  std::uint32_t Answer(const std::string& call, const std::string& detail = "",
                       std::optional<bool> fail = std::nullopt) {
    Record(call + detail);
    return fail.value_or(failing == call) ? kAccessDenied : 0;
  }

  std::vector<std::string> calls_;
  std::uintptr_t nextEngine_ = 0x100;
  std::uint8_t blob_[3] = {0xaa, 0xbb, 0xcc};
};

class FakeIdentity : public ProcessIdentity {
 public:
  core::Result<std::string> ExecutablePath() override {
    if (failPath) return core::Fail("GetModuleFileNameW: The handle is invalid.");
    return std::string(R"(C:\Program Files\Hushway\hushway.exe)");
  }
  core::Result<std::vector<std::uint8_t>> IdentityDescriptor() override {
    if (failDescriptor) return core::Fail("open process token: Access is denied.");
    return std::vector<std::uint8_t>{0x01, 0x00, 0x04, 0x80};
  }
  bool failPath = false, failDescriptor = false;
};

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
  ASSERT_TRUE(session_.Enable(0x8000001234, resolvers_, true).has_value());
  EXPECT_EQ(api_->Take(), kEnableCalls);
  EXPECT_TRUE(session_.IsOpen());
  EXPECT_EQ(api_->filters.front(), "Permit unrestricted outbound traffic for Hushway (IPv4)");
  EXPECT_EQ(api_->filters.back(), "Block all inbound (IPv6)");

  // A second Enable is refused without a call to WFP.
  const auto again = session_.Enable(0x8000001234, resolvers_, true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "The firewall has already been enabled");
  EXPECT_EQ(api_->Take(), std::vector<std::string>{});

  session_.Close();
  EXPECT_EQ(api_->Take(), std::vector<std::string>{"close"});
  EXPECT_FALSE(session_.IsOpen());
  session_.Close();  // nothing open: nothing to do
  EXPECT_EQ(api_->Take(), std::vector<std::string>{});
}

TEST_F(FilterSessionTest, EverySessionGetsNewKeys) {
  std::set<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(session_.Enable(1, {}, false).has_value());
    EXPECT_NE(api_->provider, api_->sublayer);
    keys.insert(Hex(api_->provider));
    keys.insert(Hex(api_->sublayer));
    // Version 4, RFC 4122 variant.
    EXPECT_EQ(api_->provider.bytes[7] >> 4, 4);
    EXPECT_EQ(api_->provider.bytes[8] >> 6, 2);
    session_.Close();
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

    const auto st = session.Enable(0x8000001234, {A("10.8.0.1"), A("fd00::1")}, true);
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
    EXPECT_TRUE(session.Enable(0x8000001234, {}, true).has_value());
  }
  // Each step that met a Windows error names its own place.
  EXPECT_EQ(positions.size(), 7u);
}

TEST_F(FilterSessionTest, ConcurrentEnablesOpenOneSession) {
  std::atomic<int> enabled{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      const auto st = session_.Enable(1, {}, false);
      (st ? enabled : refused)++;
      if (!st) {
        EXPECT_EQ(st.error().text(), "The firewall has already been enabled");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(refused, 3);
  const auto calls = api_->Take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "commit"), 1);
}

}  // namespace
}  // namespace hushway::platform::windows::wfp
