// The kill switch as Windows receives it: the real filter session and its calls into
// fwpuclnt.dll, with a recording stand-in for the DLL (testdata/recording_fwpuclnt.cc) in
// place of Wine's, which opens no dynamic session. Every structure that reaches the DLL is
// compared with the filter table: names, layers and condition fields by the GUIDs Microsoft
// gives them, data types, match types and actions by their numbers, the values as bytes.
// The expected values are written out here, apart from the declarations the program uses,
// so that a swapped GUID or a wrong type fails.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "core/ip.h"
#include "platform/windows/filter_session.h"
#include "platform/windows/fwp_api.h"
#include "platform/windows/process_identity.h"
#include "platform/windows/wide_text.h"
#include "tests/support/program_folder_win.h"

namespace hushway::platform::windows::wfp {
namespace {

using Lines = std::vector<std::string>;

// FWPM_LAYER_*.
constexpr char kConnectV4[] = "c38d57d1-05a7-4c33-904f-7fbceee60e82";
constexpr char kRecvAcceptV4[] = "e1cd9fe7-f4b5-4273-96c0-592e487b8650";
constexpr char kConnectV6[] = "4a72393b-319f-44bc-84c3-ba54dcb3b6b4";
constexpr char kRecvAcceptV6[] = "a3b42c97-9f04-4672-b87e-cee9c483257f";
// FWPM_CONDITION_*; ICMP_TYPE and ICMP_CODE are the keys of IP_LOCAL_PORT and IP_REMOTE_PORT.
constexpr char kAppId[] = "d78e1e87-8644-4ea5-9437-d809ecefc971";
constexpr char kUserId[] = "af043a0a-b34d-4f86-979c-c90371af6e66";
constexpr char kLocalInterface[] = "4cd62a49-59c3-4969-b7f3-bda5d32890a4";
constexpr char kProtocol[] = "3971ef2b-623e-4f9a-8cb1-6e79b806b9a7";
constexpr char kLocalPort[] = "0c1ba1af-5765-453f-af22-a8f791ac775b";
constexpr char kRemotePort[] = "c35a604d-d22b-4e1a-91b4-68f674ee674b";
constexpr char kLocalAddress[] = "d9ee00de-c1ef-4617-bfe3-ffd8f5a08957";
constexpr char kRemoteAddress[] = "b235ae9a-1d64-49b8-a44c-5ff3d9095045";
constexpr char kFlags[] = "632ce23b-5167-435c-86d7-e903684aa80c";
constexpr const char* kIcmpType = kLocalPort;
constexpr const char* kIcmpCode = kRemotePort;
constexpr char kZero[] = "00000000-0000-0000-0000-000000000000";

// FWP_ACTION_BLOCK and FWP_ACTION_PERMIT: FWP_ACTION_FLAG_TERMINATING (0x1000) with 1 and 2.
constexpr unsigned kBlock = 0x1001, kPermit = 0x1002;
// FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT.
constexpr unsigned kClearActionRight = 0x8;

// Eight different bytes, so a LUID that is cut to 32 bits or has its bytes swapped can't match.
constexpr std::uint64_t kLuid = 0x0102030405060708;

// Condition values, "data type:value" with FWP_DATA_TYPE's numbers.
std::string U8(unsigned v) { return fmt::format("1:{}", v); }
std::string U16(unsigned v) { return fmt::format("2:{}", v); }
// The width of 10 counts the "0x", so 1 becomes "3:0x00000001", with all eight digits.
std::string U32(std::uint32_t v) { return fmt::format("3:{:#010x}", v); }
std::string U64(std::uint64_t v) { return fmt::format("4:{:#018x}", v); }
std::string Array16(const char* hex) { return fmt::format("11:{}", hex); }
// Two hex digits a byte, so "ap" becomes "12:6170". The loop variable is unsigned because a plain
// char may be negative from 0x80 up.
std::string Blob(const std::string& bytes) {
  std::string out = "12:";
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}
// The text is the recorder's reading of the descriptor, not its bytes; the first test spells out
// the form it expects.
std::string Descriptor(const std::string& text) { return "14:" + text; }
std::string V4Mask(std::uint32_t addr, std::uint32_t mask) {
  return fmt::format("256:{:#010x}/{:#010x}", addr, mask);
}
std::string V6Mask(const char* hex, unsigned prefix) {
  return fmt::format("257:{}/{}", hex, prefix);
}

// FWP_MATCH_EQUAL (0), and FWP_MATCH_FLAGS_ALL_SET (6).
std::string Eq(const char* field, const std::string& value) {
  // One condition line as the recorder writes it: Eq(kProtocol, U8(17)) is the protocol's GUID
  // followed by " match=0 1:17".
  return fmt::format("{} match=0 {}", field, value);
}
// Matches when every bit of the value is set in the field, whatever the other bits are, which
// suits a set of flags.
std::string AllSet(const char* field, const std::string& value) {
  return fmt::format("{} match=6 {}", field, value);
}

constexpr char kFe80[] = "fe800000000000000000000000000000";

// One expected filter. Flags default to 0; only the four rows for the program's own traffic set
// them.
struct Row {
  const char* name;
  const char* layer;
  unsigned weight;
  Lines conditions;
  unsigned action;
  unsigned flags = 0;
};

// The record the DLL gets for `r`, with the session's provider and sublayer keys as
// "<provider>" and "<sublayer>".
std::string Record(const Row& r) {
  // Apart from the name, flags, layer, weight, action and conditions, every part is the same for
  // all rows. The zero key leaves it to Windows to give the filter one, and "@1" is the session
  // the filter is added to.
  std::string out = fmt::format(
      "filter @1 key={} name=\"{}\" description=\"\" flags={:#x} provider=<provider> data= "
      "layer={} sublayer=<sublayer> weight={} action={:#x} callout={} context=0x0 sd=null "
      "id=out conditions={}",
      kZero, r.name, r.flags, r.layer, U8(r.weight), r.action, kZero, r.conditions.size());
  // The two leading spaces are what Calls() goes by to keep a condition with its filter, so both
  // must use the same indent.
  for (const std::string& c : r.conditions) out += "\n  " + c;
  return out;
}

// The filters for resolvers 10.8.0.1 and fd00::1 with the local network allowed: all 39
// rows of the table, in their order.
std::vector<Row> Table(const std::string& appId, const std::string& identity) {
  // Conditions on different fields must all hold, so this matches only when both the executable
  // and the identity are this program's.
  const Lines own = {Eq(kAppId, Blob(appId)), Eq(kUserId, Descriptor(identity))};
  const Lines tun = {Eq(kLocalInterface, U64(kLuid))};
  // Windows joins conditions on the same field with "or" and different fields with "and": this
  // reads as remote port 53 and either UDP (17) or TCP (6).
  const Lines dns = {Eq(kRemotePort, U16(53)), Eq(kProtocol, U8(17)), Eq(kProtocol, U8(6))};
  // The DNS permits hold on the tunnel adapter only.
  Lines dns4 = dns, dns6 = dns;
  // The records are compared as text, so the order of conditions counts: first the interface, then
  // the resolver's address.
  for (Lines* permit : {&dns4, &dns6}) permit->push_back(Eq(kLocalInterface, U64(kLuid)));
  dns4.push_back(Eq(kRemoteAddress, U32(0x0a080001)));
  dns6.push_back(Eq(kRemoteAddress, Array16("fd000000000000000000000000000001")));
  const Lines loopback = {AllSet(kFlags, U32(1))};
  const Lines lan4 = {Eq(kRemoteAddress, V4Mask(0x0a000000, 0xff000000)),
                      Eq(kRemoteAddress, V4Mask(0xac100000, 0xfff00000)),
                      Eq(kRemoteAddress, V4Mask(0xc0a80000, 0xffff0000)),
                      Eq(kRemoteAddress, V4Mask(0xa9fe0000, 0xffff0000)),
                      Eq(kRemoteAddress, V4Mask(0xe0000000, 0xf0000000)),
                      Eq(kRemoteAddress, V4Mask(0xffffffff, 0xffffffff))};
  // Link-local fe80::/10, unique local fc00::/7 and multicast ff00::/8.
  const Lines lan6 = {Eq(kRemoteAddress, V6Mask(kFe80, 10)),
                      Eq(kRemoteAddress, V6Mask("fc000000000000000000000000000000", 7)),
                      Eq(kRemoteAddress, V6Mask("ff000000000000000000000000000000", 8))};
  // Protocol 58 is ICMPv6. The type goes in the local port's field and the code, 0 in all these
  // rows, in the remote port's; extra conditions follow after them.
  const auto icmp = [](unsigned type, Lines extra = {}) {
    Lines c = {Eq(kProtocol, U8(58)), Eq(kIcmpType, U16(type)), Eq(kIcmpCode, U16(0))};
    c.insert(c.end(), extra.begin(), extra.end());
    return c;
  };
  return {
      {"Permit unrestricted outbound traffic for Hushway (IPv4)", kConnectV4, 15, own, kPermit,
       kClearActionRight},
      {"Permit unrestricted inbound traffic for Hushway (IPv4)", kRecvAcceptV4, 15, own, kPermit,
       kClearActionRight},
      {"Permit unrestricted outbound traffic for Hushway (IPv6)", kConnectV6, 15, own, kPermit,
       kClearActionRight},
      {"Permit unrestricted inbound traffic for Hushway (IPv6)", kRecvAcceptV6, 15, own, kPermit,
       kClearActionRight},
      {"Permit outbound IPv4 traffic on TUN", kConnectV4, 15, tun, kPermit},
      {"Permit inbound IPv4 traffic on TUN", kRecvAcceptV4, 15, tun, kPermit},
      {"Permit outbound IPv6 traffic on TUN", kConnectV6, 15, tun, kPermit},
      {"Permit inbound IPv6 traffic on TUN", kRecvAcceptV6, 15, tun, kPermit},
      {"Block DNS outbound (IPv4)", kConnectV4, 14, dns, kBlock},
      {"Block DNS inbound (IPv4)", kRecvAcceptV4, 14, dns, kBlock},
      {"Block DNS outbound (IPv6)", kConnectV6, 14, dns, kBlock},
      {"Block DNS inbound (IPv6)", kRecvAcceptV6, 14, dns, kBlock},
      {"Allow DNS outbound (IPv4)", kConnectV4, 15, dns4, kPermit},
      {"Allow DNS inbound (IPv4)", kRecvAcceptV4, 15, dns4, kPermit},
      {"Allow DNS outbound (IPv6)", kConnectV6, 15, dns6, kPermit},
      {"Allow DNS inbound (IPv6)", kRecvAcceptV6, 15, dns6, kPermit},
      {"Permit outbound on loopback (IPv4)", kConnectV4, 13, loopback, kPermit},
      {"Permit inbound on loopback (IPv4)", kRecvAcceptV4, 13, loopback, kPermit},
      {"Permit outbound on loopback (IPv6)", kConnectV6, 13, loopback, kPermit},
      {"Permit inbound on loopback (IPv6)", kRecvAcceptV6, 13, loopback, kPermit},
      {"Permit outbound to local network (IPv4)", kConnectV4, 12, lan4, kPermit},
      {"Permit inbound from local network (IPv4)", kRecvAcceptV4, 12, lan4, kPermit},
      {"Permit outbound to local network (IPv6)", kConnectV6, 12, lan6, kPermit},
      {"Permit inbound from local network (IPv6)", kRecvAcceptV6, 12, lan6, kPermit},
      {"Permit outbound DHCP request (IPv4)",
       kConnectV4,
       12,
       {Eq(kProtocol, U8(17)), Eq(kLocalPort, U16(68)), Eq(kRemotePort, U16(67)),
        Eq(kRemoteAddress, U32(0xffffffff))},
       kPermit},
      {"Permit inbound DHCP response (IPv4)",
       kRecvAcceptV4,
       12,
       {Eq(kProtocol, U8(17)), Eq(kLocalPort, U16(68)), Eq(kRemotePort, U16(67))},
       kPermit},
      {"Permit outbound DHCP request (IPv6)",
       kConnectV6,
       12,
       {Eq(kProtocol, U8(17)), Eq(kRemoteAddress, Array16("ff020000000000000000000000010002")),
        Eq(kRemoteAddress, Array16("ff050000000000000000000000010003")), Eq(kRemotePort, U16(547)),
        Eq(kLocalAddress, V6Mask(kFe80, 10)), Eq(kLocalPort, U16(546))},
       kPermit},
      {"Permit inbound DHCP response (IPv6)",
       kRecvAcceptV6,
       12,
       {Eq(kProtocol, U8(17)), Eq(kRemoteAddress, V6Mask(kFe80, 10)), Eq(kRemotePort, U16(547)),
        Eq(kLocalAddress, V6Mask(kFe80, 10)), Eq(kLocalPort, U16(546))},
       kPermit},
      {"Permit NDP type 133", kConnectV6, 12,
       icmp(133, {Eq(kRemoteAddress, Array16("ff020000000000000000000000000002"))}), kPermit},
      {"Permit NDP type 134", kRecvAcceptV6, 12, icmp(134, {Eq(kRemoteAddress, V6Mask(kFe80, 10))}),
       kPermit},
      {"Permit NDP type 135", kConnectV6, 12, icmp(135), kPermit},
      {"Permit NDP type 135", kRecvAcceptV6, 12, icmp(135), kPermit},
      {"Permit NDP type 136", kConnectV6, 12, icmp(136), kPermit},
      {"Permit NDP type 136", kRecvAcceptV6, 12, icmp(136), kPermit},
      {"Permit NDP type 137", kRecvAcceptV6, 12, icmp(137, {Eq(kRemoteAddress, V6Mask(kFe80, 10))}),
       kPermit},
      {"Block all outbound (IPv4)", kConnectV4, 0, {}, kBlock},
      {"Block all inbound (IPv4)", kRecvAcceptV4, 0, {}, kBlock},
      {"Block all outbound (IPv6)", kConnectV6, 0, {}, kBlock},
      {"Block all inbound (IPv6)", kRecvAcceptV6, 0, {}, kBlock},
  };
}

// The user this process runs as, which the identity descriptor names outside a service.
std::string ProcessUserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  // Large enough for any user: the TOKEN_USER structure and the longest SID, 68 bytes, fit well
  // within 256. The Sid pointer used below points into this buffer.
  char buf[256];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
  CloseHandle(token);
  LPWSTR text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text);
  // Copied before LocalFree, since Windows allocated the text.
  std::string sid = Narrow(text);
  LocalFree(text);
  return sid;
}

// The stand-in, loaded from beside the test program, and what it recorded.
class RecordedFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = Narrow((testing::ProgramFolder() / L"hushway_recording_fwpuclnt.dll").wstring());
    // The same path goes to FwpFromLibrary in the tests. Windows loads a DLL once per process, so
    // the functions looked up here see the calls the session makes.
    dll_ = LoadLibraryW(Widen(path_).c_str());
    ASSERT_NE(dll_, nullptr) << path_;
    recorded_ = reinterpret_cast<const char* (*)()>(
        reinterpret_cast<void*>(GetProcAddress(dll_, "HushwayRecordedFwpCalls")));
    fail_ = reinterpret_cast<void (*)(const char*, unsigned, DWORD)>(
        reinterpret_cast<void*>(GetProcAddress(dll_, "HushwayRecordingFwpFail")));
    // Needed only here, so it isn't kept as a member; the other two functions are called from the
    // tests.
    const auto reset = reinterpret_cast<void (*)()>(
        reinterpret_cast<void*>(GetProcAddress(dll_, "HushwayRecordingFwpReset")));
    ASSERT_TRUE(recorded_ && fail_ && reset);
    // The filter session's own load keeps the DLL, and what it recorded, from test to test.
    reset();
  }
  // Gives back only the reference taken in SetUp.
  void TearDown() override { FreeLibrary(dll_); }

  // One entry per call; a filter's conditions stay with it. The session's random keys are
  // replaced by their roles.
  Lines Calls() {
    Lines calls;
    std::string text = recorded_();
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      at = end + 1;
      // An indented line is a condition of the filter before it, so it is joined to that entry
      // with its line break, the form Record() builds.
      if (line.starts_with("  ") && !calls.empty()) {
        calls.back() += "\n" + line;
      } else {
        calls.push_back(line);
      }
    }
    // A first pass finds the keys and a second replaces them, since every filter names both. The
    // keys stay in provider_ and sublayer_ for the tests, which can compare them only after
    // calling Calls().
    std::smatch m;
    for (const std::string& c : calls) {
      if (std::regex_search(c, m, std::regex("^provider @1 key=(\\S+)"))) provider_ = m[1];
      if (std::regex_search(c, m, std::regex("^sublayer @1 key=(\\S+)"))) sublayer_ = m[1];
    }
    for (std::string& c : calls) {
      for (const auto& [key, role] :
           {std::pair{provider_, "<provider>"}, {sublayer_, "<sublayer>"}}) {
        // An empty key has to be ruled out first: it would be found in any text, and the loop
        // would never end. With a real key the loop ends because the role put in its place doesn't
        // contain it.
        for (std::size_t p; !key.empty() && (p = c.find(key)) != std::string::npos;) {
          c.replace(p, key.size(), role);
        }
      }
    }
    return calls;
  }

  std::string path_;
  HMODULE dll_ = nullptr;
  const char* (*recorded_)() = nullptr;
  void (*fail_)(const char*, unsigned, DWORD) = nullptr;
  std::string provider_, sublayer_;
};

// One address of each family, so that both the IPv4 and the IPv6 DNS permits get an address
// condition. Both texts are fixed and valid, so the results are used unchecked.
std::vector<core::IPAddr> Resolvers() {
  return {*core::IPAddr::Parse("10.8.0.1"), *core::IPAddr::Parse("fd00::1")};
}

TEST_F(RecordedFilters, WindowsReceivesTheSessionAndEveryRowOfTheTable) {
  auto exe = SystemIdentity().ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  FilterSession session(FwpFromLibrary(path_), SystemIdentity());
  // Only its address matters: Enable and Close get the same pointer, which names who holds the
  // kill switch.
  const int owner = 0;
  // The true asks for the local network to stay reachable, which brings in the four local network
  // rows of the table.
  const auto enabled = session.Enable(kLuid, Resolvers(), true, &owner);
  ASSERT_TRUE(enabled.has_value()) << enabled.error().text();
  session.Close(&owner);
  // Read after Close so that the closing of the session is among the calls.
  const Lines calls = Calls();
  ASSERT_FALSE(calls.empty());

  // The dynamic session, its transaction, and the provider and sublayer it owns.
  EXPECT_EQ(calls[0],
            fmt::format("open server=null authn=10 identity=null key={} name=\"Hushway\" "
                        "description=\"Hushway dynamic session\" flags=0x1 timeout=0xffffffff",
                        kZero));
  EXPECT_EQ(calls[1], "begin @1 flags=0");
  EXPECT_EQ(calls[2],
            "provider @1 key=<provider> name=\"Hushway\" description=\"Hushway "
            "provider\" flags=0x0 data= service=null sd=null");
  EXPECT_EQ(calls[3],
            "sublayer @1 key=<sublayer> name=\"Hushway filters\" "
            "description=\"Permissive and blocking filters\" flags=0x0 "
            "provider=<provider> data= weight=0xffff sd=null");
  // The roles in the lines above hide the keys themselves, so a zero key or one key used for both
  // would go unnoticed without these checks.
  EXPECT_NE(provider_, kZero);
  EXPECT_NE(sublayer_, kZero);
  EXPECT_NE(provider_, sublayer_);

  // Every filter as the table has it.
  const std::string identity = fmt::format(
      "self-relative owner=none group=none dacl=[allow flags=0x0 mask=0x1 {}]", ProcessUserSid());
  Lines want;
  // The expected application identifier is "appid:" and the executable's path, compared as the
  // bytes of that text.
  for (const Row& r : Table("appid:" + *exe, identity)) want.push_back(Record(r));
  Lines filters;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(filters),
               [](const std::string& c) { return c.starts_with("filter "); });
  // Stops the test when the counts differ, as the loop below indexes both lists.
  ASSERT_EQ(filters.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(filters[i], want[i]) << "row " << i + 1;

  // The application identifier is asked for this executable before the filters that carry
  // it and freed once; the transaction is committed after the last filter, and the session
  // closed at the end.
  const auto at = [&](const std::string& call) {
    // A call that isn't there gives calls.size(), a position after every real one, so a missing
    // "appid" call fails the comparison below instead of passing it.
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  // The first match is the right one, because no two rows have both the same name and the same
  // layer.
  const auto lastFilter = std::find(calls.begin(), calls.end(), filters.back()) - calls.begin();
  EXPECT_LT(at("appid \"" + *exe + "\""), at(filters[0]));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "free memory"), 1);
  // Directly after the last filter, so that no call slips in between and all filters take effect
  // together.
  EXPECT_EQ(at("commit @1"), lastFilter + 1);
  EXPECT_EQ(calls.back(), "close @1");
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("abort"); }),
            0);
}

TEST_F(RecordedFilters, AFilterWindowsRefusesLeavesNoSessionBehind) {
  // Set before the session is enabled, so that a filter is refused while the transaction is open
  // and others have already been added.
  fail_("FwpmFilterAdd0", 10, ERROR_ACCESS_DENIED);
  FilterSession session(FwpFromLibrary(path_), SystemIdentity());
  const int owner = 0;
  const auto enabled = session.Enable(kLuid, Resolvers(), false, &owner);
  ASSERT_FALSE(enabled.has_value());
  EXPECT_TRUE(enabled.error().text().starts_with("Firewall error at ")) << enabled.error().text();
  // Checked while the session object still exists: Enable itself must have cleaned up, not the
  // destructor.
  EXPECT_FALSE(session.IsOpen());
  const Lines calls = Calls();
  ASSERT_GE(calls.size(), 3u);
  // The transaction is aborted before the session is closed, and nothing is called after that. The
  // check above makes sure there are two entries to look at.
  EXPECT_EQ(Lines(calls.end() - 2, calls.end()), (Lines{"abort @1", "close @1"}))
      << fmt::format("{}", fmt::join(calls, "\n"));
  const auto failed = std::find(calls.begin(), calls.end(), "-> failed");
  ASSERT_NE(failed, calls.end());
  // The recorder writes "-> failed" after the call it belongs to, so the entry before it is the
  // refused one. This shows that the failure came from adding a filter and not from an earlier
  // step.
  EXPECT_TRUE(failed[-1].starts_with("filter @1 key=")) << failed[-1];
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "commit @1"), 0);
  // The application identifier's memory is freed once on this path too, neither leaked nor freed
  // twice.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "free memory"), 1);
}

}  // namespace
}  // namespace hushway::platform::windows::wfp
