#include "engine/negotiate.h"

#include <deque>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/recording_conn.h"

namespace hushway::engine {
namespace {

using testing::RecordingConn;

// The first two values come back in the expected request bytes, as the User-Agent and the STRAP
// public key header.
const clientID kID{"AnyConnect Windows 5.1.16.194", "PUB", ""};
// Set only in the keyed pass of RequestBytes, where it makes the cookie line carry a knock cookie.
constexpr std::string_view kKey = "0123456789abcdefABCDEFGHIJKLMNOP";

// sessionCookieLine takes no key argument, so a key left behind by one test would change the
// requests of the next. Resetting on both sides makes the tests independent of their order.
class NegotiateTest : public ::testing::Test {
 protected:
  void SetUp() override { SetGatewayKey(""); }
  void TearDown() override { SetGatewayKey(""); }
};

// `headers` must be empty or end in CR LF, because Content-Length follows it directly. The length
// is taken from `body`, so the answer is always framed correctly and whatever is appended to it
// belongs to the next answer.
std::string Answer(std::string_view status, std::string_view headers, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: {}\r\n\r\n{}", status, headers,
                     body.size(), body);
}

// Ends with the empty line, so bytes appended to it are the first bytes of the tunnel.
const std::string kConnectOK = "HTTP/1.1 200 CONNECTED\r\nX-CSTP-Address: 10.8.0.2\r\n\r\n";
// `enabled` is false by default, so reading true proves that the document was decoded.
const std::string kProfileJSON = R"({"udp":{"enabled":true,"alpn":["h3"]}})";

// Removes the knock cookie's 16 varying digits so requests can be compared whole.
std::string MaskKnock(std::string s) {
  const std::size_t at = s.find("sessionid=");
  // "sessionid=" has 10 characters, hence the offset. Exactly 16 are replaced, so a longer knock
  // value would leave digits behind and fail the comparison. Without the cookie the request comes
  // back unchanged.
  if (at != std::string::npos) s.replace(at + 10, 16, "<knock>");
  return s;
}

TEST_F(NegotiateTest, RequestBytes) {
  // Both requests must carry these lines in this order, between the Host line and the cookie.
  const std::string identity =
      "User-Agent: AnyConnect Windows 5.1.16.194\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
      "X-Transcend-Version: 1\r\nX-AnyConnect-STRAP-Pubkey: PUB\r\n";
  const std::string connectTail =
      "X-CSTP-Version: 1\r\nX-CSTP-Hostname: hushway\r\nX-CSTP-Base-MTU: 1406\r\n"
      "X-CSTP-MTU: 1400\r\nX-CSTP-Address-Type: IPv4\r\n\r\n";
  // The key may change nothing but the cookie line, so both passes share the remaining expected
  // bytes.
  for (const bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "with key" : "without key");
    SetGatewayKey(withKey ? std::string(kKey) : "");
    const std::string cookie = withKey ? "Cookie: webvpn=TOK; sessionid=<knock>\r\n"
                                       : "Cookie: webvpn=TOK\r\n";
    RecordingConn conn({Answer("200 OK", "Content-Type: application/json\r\n", "{}"), kConnectOK});
    net::BufferedReader reader(conn);
    // The profile has to be fetched first: its answer is scripted first, and the tunnel answer can
    // be read only after the "{}" body is consumed.
    EXPECT_FALSE(fetchProfile(conn, reader, kID, "gw.example", "TOK").error.has_value());
    ASSERT_TRUE(cstpConnect(conn, reader, kID, "gw.example", "TOK").has_value());
    const auto writes = conn.writes();
    ASSERT_EQ(writes.size(), 2u);  // one write per request
    EXPECT_EQ(MaskKnock(writes[0]), "GET /profile HTTP/1.1\r\nHost: gw.example\r\n" + identity +
                                        cookie + "Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(MaskKnock(writes[1]), "CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nHost: gw.example\r\n" +
                                        identity + cookie + connectTail);
  }
}

std::string Mask(const std::optional<std::array<std::uint8_t, 4>>& m) {
  // fmt prints std::uint8_t as a number rather than a character, so the bytes need no cast.
  return m ? fmt::format("{}.{}.{}.{}", (*m)[0], (*m)[1], (*m)[2], (*m)[3]) : "none";
}

std::string Join(const auto& items) {
  std::string out;
  // The separator is added only once there is some text, and the order is kept, so the tests also
  // see in which order entries were stored.
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i.ToString();
  return out;
}

// The parsed configuration in one comparable line.
std::string Describe(const TunnelConfig& c) {
  // Covering all these fields in one line means that a header which disturbs a field other than
  // its own fails the comparison too.
  return fmt::format("addr={} mask={} mtu={} dns={} default={} split={} timeout={} tier={} "
                     "down={} up={} devices={}",
                     c.Address ? c.Address->ToString() : "none", Mask(c.Netmask), c.MTU,
                     Join(c.DNS), c.DefaultRoute, Join(c.SplitInclude), c.SessionTimeout, c.Tier,
                     c.RateDownBps, c.RateUpBps, c.MaxDevices);
}

// The configuration a "200 CONNECTED" answer with `headers` gives.
core::Result<TunnelConfig> Connected(const std::string& headers) {
  RecordingConn conn({"HTTP/1.1 200 CONNECTED\r\n" + headers + "\r\n"});
  net::BufferedReader reader(conn);
  return cstpConnect(conn, reader, kID, "gw", "T");
}

TEST_F(NegotiateTest, ConnectHeaderTable) {
  const std::string defaults =
      "addr=none mask=none mtu=1400 dns= default=true split= timeout=-1 tier= down=0 up=0 "
      "devices=0";
  const struct {
    const char* name;
    std::string headers;
    std::string want;
  } cases[] = {
      {"no parameters", "", defaults},
      {"everything",
       "X-CSTP-Address: 10.8.0.7\r\nX-CSTP-Netmask: 255.255.255.0\r\nX-CSTP-MTU: 1300\r\n"
       "X-CSTP-DNS: 10.8.0.1\r\nX-CSTP-DNS: 2001:db8::53\r\nX-CSTP-Split-Include: 10.0.0.0/8\r\n"
       "X-CSTP-Session-Timeout: 3600\r\nX-Hushway-Tier: plus\r\nX-Hushway-Rate-Down: 125000\r\n"
       "X-Hushway-Rate-Up: 62500\r\nX-Hushway-Max-Devices: 5\r\n",
       "addr=10.8.0.7 mask=255.255.255.0 mtu=1300 dns=10.8.0.1,2001:db8::53 default=false "
       "split=10.0.0.0/8 timeout=3600 tier=plus down=125000 up=62500 devices=5"},
      {"names in any case, values trimmed",
       "x-cstp-ADDRESS:   fd00::2  \r\nX-CSTP-MTU:1280\r\nx-hushway-tier: free\r\n",
       "addr=fd00::2 mask=none mtu=1280 dns= default=true split= timeout=-1 tier=free down=0 up=0 "
       "devices=0"},
      {"dotted mask split", "X-CSTP-Split-Include: 10.0.0.0/255.0.0.0\r\n",
       "addr=none mask=none mtu=1400 dns= default=false split=10.0.0.0/8 timeout=-1 tier= down=0 "
       "up=0 devices=0"},
      {"host split and prefix split and masking",
       "X-CSTP-Split-Include: 10.1.2.3\r\nX-CSTP-Split-Include: 192.168.7.9/16\r\n",
       "addr=none mask=none mtu=1400 dns= default=false split=10.1.2.3/32,192.168.0.0/16 "
       "timeout=-1 tier= down=0 up=0 devices=0"},
      {"non-contiguous mask gives prefix 0", "X-CSTP-Split-Include: 10.0.0.0/255.0.255.0\r\n",
       "addr=none mask=none mtu=1400 dns= default=false split=0.0.0.0/0 timeout=-1 tier= down=0 "
       "up=0 devices=0"},
      {"malformed values are skipped one by one",
       "X-CSTP-Address: nowhere\r\nX-CSTP-MTU: big\r\nX-CSTP-DNS: resolver\r\n"
       "X-CSTP-DNS: 10.8.0.1\r\nX-CSTP-Split-Include: 300.0.0.0/8\r\nX-CSTP-Netmask: ffff::\r\n"
       "X-Hushway-Rate-Up: 1.5\r\nX-CSTP-Session-Timeout: soon\r\nno colon here\r\n",
       "addr=none mask=none mtu=1400 dns=10.8.0.1 default=true split= timeout=-1 tier= down=0 up=0 "
       "devices=0"},
      {"repeated names: last wins", "X-CSTP-MTU: 1300\r\nX-CSTP-MTU: +1350\r\n"
       "X-CSTP-Address: 10.8.0.2\r\nX-CSTP-Address: bad\r\nX-Hushway-Max-Devices: 2\r\n"
       "X-Hushway-Max-Devices: -1\r\n",
       "addr=none mask=none mtu=1350 dns= default=true split= timeout=-1 tier= down=0 up=0 "
       "devices=-1"},
      {"bad netmask keeps the earlier one",
       "X-CSTP-Netmask: 255.255.0.0\r\nX-CSTP-Netmask: ffff:ffff::\r\n",
       "addr=none mask=255.255.0.0 mtu=1400 dns= default=true split= timeout=-1 tier= down=0 up=0 "
       "devices=0"},
      {"duplicate resolvers kept", "X-CSTP-DNS: 1.1.1.1\r\nX-CSTP-DNS: 1.1.1.1\r\n",
       "addr=none mask=none mtu=1400 dns=1.1.1.1,1.1.1.1 default=true split= timeout=-1 tier= "
       "down=0 up=0 devices=0"},
      {"session timeout None", "X-CSTP-Session-Timeout: 60\r\nX-CSTP-Session-Timeout: None\r\n",
       defaults},
      {"unknown names ignored", "X-CSTP-Keepalive: 20\r\nServer: test\r\n", defaults},
      {"bare line feeds", "X-CSTP-MTU: 1200\n",
       "addr=none mask=none mtu=1200 dns= default=true split= timeout=-1 tier= down=0 up=0 "
       "devices=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Connected(c.headers);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(Describe(*cfg), c.want);
  }
}

// An IPv6 tunnel address takes its prefix from a netmask header written as an IPv6 mask; the
// IPv4 mask stays as it was.
TEST_F(NegotiateTest, AnIPv6MaskGivesTheIPv6PrefixAndLeavesTheIPv4Mask) {
  const struct {
    const char* name;
    std::string headers;
    std::optional<int> prefix6;
    std::string mask;
  } cases[] = {
      {"IPv6 address and mask",
       "X-CSTP-Address: 2001:db8:8::2\r\nX-CSTP-Netmask: ffff:ffff:ffff:ffff::\r\n", 64, "none"},
      {"both families' masks",
       "X-CSTP-Netmask: 255.255.255.0\r\nX-CSTP-Netmask: ffff:ffff:ffff:ffff:ffff::\r\n", 80,
       "255.255.255.0"},
      {"a mask with holes is no prefix", "X-CSTP-Netmask: ffff:0:ffff::\r\n", std::nullopt, "none"},
      {"no mask", "X-CSTP-Address: 2001:db8:8::2\r\n", std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Connected(c.headers);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(cfg->Prefix6, c.prefix6);
    EXPECT_EQ(Mask(cfg->Netmask), c.mask);
  }
}

TEST_F(NegotiateTest, ConnectFailures) {
  // The prefix of the error shows how far the exchange got: the status line, a refusal, or the
  // headers. A head cut off after a valid MTU line must still fail rather than return a partial
  // configuration.
  const struct {
    const char* name;
    std::string answer;
    std::string error;
  } cases[] = {
      {"refused", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
       "tunnel refused: HTTP/1.1 401 Unauthorized"},
      {"no answer", "", "read connect status: EOF"},
      {"head cut off", "HTTP/1.1 200 CONNECTED\r\nX-CSTP-MTU: 1400\r\n",
       "read connect headers: EOF"},
      {"status cut off", "HTTP/1.1 200", "read connect status: EOF"},
      {"header lines without end", [] {
         std::string a = "HTTP/1.1 200 CONNECTED\r\n";
         // One line more than the cap of 8192. Counting starts at 0, so the last of these lines
         // arrives with a count of 8192 and is rejected before the empty line is reached.
         for (int i = 0; i < 8193; ++i) a += "X-CSTP-Split-Include: 10.0.0.0/255.0.0.0\r\n";
         return a + "\r\n";
       }(),
       "read connect headers: too many header lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConn conn({c.answer});
    net::BufferedReader reader(conn);
    auto cfg = cstpConnect(conn, reader, kID, "gw", "T");
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), c.error);
  }
  // With writes failing no answer is read, and the write error comes through without the prefix
  // that read errors get.
  RecordingConn broken;
  broken.FailWrites();
  net::BufferedReader reader(broken);
  auto cfg = cstpConnect(broken, reader, kID, "gw", "T");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), "broken pipe");
}

// Real split tunnels push thousands of networks, one header line each: those still fit.
TEST_F(NegotiateTest, ALongSplitListIsNotCut) {
  std::string answer = "HTTP/1.1 200 CONNECTED\r\nX-CSTP-Address: 10.8.0.2\r\n";
  for (int i = 0; i < 4000; ++i) {
    // Splitting `i` over two octets keeps the networks distinct: the last, 3999, becomes
    // 10.15.159.0. With the address line that makes 4001 header lines, well under the cap.
    answer += fmt::format("X-CSTP-Split-Include: 10.{}.{}.0/255.255.255.0\r\n", i / 256, i % 256);
  }
  RecordingConn conn({answer + "\r\n"});
  net::BufferedReader reader(conn);
  auto cfg = cstpConnect(conn, reader, kID, "gw", "T");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->SplitInclude.size(), 4000u);
}

TEST_F(NegotiateTest, FirstFrameBytesStayInTheReader) {
  // The explicit length is needed because the header contains zero bytes; without it the string
  // would stop after the fourth byte. The frame is 10 bytes long, 8 of header and 2 of payload.
  const std::string frame = std::string("STF\x01\x00\x02\x00\x00", 8) + "hi";
  RecordingConn conn({kConnectOK + frame});
  net::BufferedReader reader(conn);
  ASSERT_TRUE(cstpConnect(conn, reader, kID, "gw", "T").has_value());
  // Frame bytes that arrive together with the head must not be lost: ReadAnswer stops right after
  // the empty line and leaves exactly these in the buffer.
  EXPECT_EQ(reader.Buffered(), frame.size());
  std::string got(frame.size(), '\0');
  ASSERT_TRUE(reader.ReadFull({reinterpret_cast<std::uint8_t*>(got.data()), got.size()}));
  EXPECT_EQ(got, frame);
}

TEST_F(NegotiateTest, ConnectDeadlines) {
  RecordingConn conn({kConnectOK});
  net::BufferedReader reader(conn);
  // The code reads the clock itself, somewhere between `start` and `end`, so each deadline is
  // checked against a range: no earlier than `start` plus the timeout, no later than `end` plus
  // it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(cstpConnect(conn, reader, kID, "gw", "T").has_value());
  const auto end = std::chrono::steady_clock::now();
  ASSERT_EQ(conn.write_deadlines().size(), 1u);
  EXPECT_GE(conn.write_deadlines()[0], start + std::chrono::seconds(15));
  EXPECT_LE(conn.write_deadlines()[0], end + std::chrono::seconds(15));
  const auto reads = conn.read_deadlines();
  ASSERT_EQ(reads.size(), 2u);  // set for the answer, then cleared for the tunnel
  EXPECT_GE(reads[0], start + std::chrono::seconds(30));
  EXPECT_LE(reads[0], end + std::chrono::seconds(30));
  // If the deadline were not cleared, an idle tunnel would later fail with a timeout.
  EXPECT_EQ(reads[1], net::kNoDeadline);
}

TEST_F(NegotiateTest, SplitToCIDR) {
  // A mask with gaps and one that does not parse both give prefix 0. The IPv6 entry passes through
  // because nothing after its slash contains a dot.
  const struct {
    std::string in, out;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3/32"},
      {"192.168.0.0/16", "192.168.0.0/16"},
      {"10.0.0.0/255.0.0.0", "10.0.0.0/8"},
      {"10.0.0.0/255.255.255.255", "10.0.0.0/32"},
      {"10.0.0.0/0.0.0.0", "10.0.0.0/0"},
      {"10.0.0.0/255.0.255.0", "10.0.0.0/0"},
      {"10.0.0.0/255.x.0.0", "10.0.0.0/0"},
      {"2001:db8::/32", "2001:db8::/32"},
  };
  // Only the notation is converted here. Host bits stay in the address and are cleared later, when
  // the result is parsed as a network.
  for (const auto& c : cases) EXPECT_EQ(splitToCIDR(c.in), c.out) << c.in;
}

TEST_F(NegotiateTest, ProfileDecoding) {
  // "UDP", "Enabled" and "QUIC_Fingerprints" differ in case from the keys the decoder asks for,
  // and "extra" is a key it does not know; neither may cause a failure.
  const std::string full = R"({
    "fingerprint": "fp1", "extra": [1, 2],
    "UDP": {"Enabled": true, "alpn": ["h3", "hq"], "inner_mtu": 1350, "idle_sec": 40,
            "keepalive_sec": 10},
    "cstp": {"dpd_sec": 30, "keepalive_sec": 20, "rekey_sec": 3600, "mtu": 1400},
    "chaff": {"enabled": true, "cold_start_ms": 1, "post_wake_ms": 2, "max_pad_bytes": 3,
              "jitter_ms": 4},
    "dns": {"filtered": ["10.8.0.53"]},
    "QUIC_Fingerprints": {"chrome": 3, "firefox": 1}})";
  auto p = decodeProfile(full);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->Fingerprint, "fp1");
  EXPECT_TRUE(p->UDP.Enabled);
  EXPECT_EQ(p->UDP.ALPN, (std::vector<std::string>{"h3", "hq"}));
  EXPECT_EQ(p->UDP.InnerMTU, 1350);
  EXPECT_EQ(p->UDP.IdleSec, 40);
  EXPECT_EQ(p->UDP.KeepaliveSec, 10);
  EXPECT_EQ(p->CSTP.DPDSec, 30);
  EXPECT_EQ(p->CSTP.KeepaliveSec, 20);
  EXPECT_EQ(p->CSTP.RekeySec, 3600);
  EXPECT_EQ(p->CSTP.MTU, 1400);
  EXPECT_TRUE(p->Chaff.Enabled);
  // The four numbers differ, so two fields read from each other's key would show up.
  EXPECT_EQ(p->Chaff.ColdStartMs, 1);
  EXPECT_EQ(p->Chaff.PostWakeMs, 2);
  EXPECT_EQ(p->Chaff.MaxPadBytes, 3);
  EXPECT_EQ(p->Chaff.JitterMs, 4);
  EXPECT_EQ(p->DNS.Filtered, (std::vector<std::string>{"10.8.0.53"}));
  EXPECT_EQ(p->QUICFingerprints, (std::map<std::string, std::int64_t>{{"chrome", 3}, {"firefox", 1}}));

  // An empty object, a null document and a null section must all succeed and leave the defaults in
  // place.
  for (const std::string ok : {"{}", "null", R"({"udp": null})"}) {
    auto empty = decodeProfile(ok);
    ASSERT_TRUE(empty.has_value()) << ok;
    EXPECT_FALSE(empty->UDP.Enabled);
  }
  // One wrong type at any depth fails the whole document: a quoted boolean, a fraction where an
  // integer is wanted, a number inside a string list. "[1,2]" is valid JSON but no object, and "{"
  // does not parse at all.
  for (const std::string bad : {R"({"udp":{"enabled":"true"}})", R"({"udp":"on"})",
                                R"({"cstp":{"mtu":1400.5}})", R"({"dns":{"filtered":[1]}})",
                                R"({"quic_fingerprints":{"chrome":"3"}})",
                                R"({"fingerprint":7})", R"([1,2])", "{", ""}) {
    EXPECT_FALSE(decodeProfile(bad).has_value()) << bad;
  }
}

TEST_F(NegotiateTest, ProfileAnswers) {
  // A wrong content type or a failed decode still counts as an answered request, so `answered` is
  // expected in every case while `error` and `streamEnds` vary separately.
  const struct {
    const char* name;
    std::string answer;
    bool enabled;
    std::string error;  // empty: none
    bool streamEnds;
  } cases[] = {
      {"json with charset",
       Answer("200 OK", "Content-Type: application/json; charset=utf-8\r\n", kProfileJSON), true,
       "", false},
      {"status is not looked at", Answer("404 Not Found", "Content-Type: application/json\r\n",
                                         kProfileJSON), true, "", false},
      {"web page", Answer("404 Not Found", "Content-Type: text/html\r\n", "<h1>404</h1>"), false,
       "no profile endpoint", false},
      {"web page that closes",
       Answer("404 Not Found", "Content-Type: text/html\r\nConnection: close\r\n", "<h1>404</h1>"),
       false, "no profile endpoint", true},
      {"wrong type empties the profile",
       Answer("200 OK", "Content-Type: application/json\r\n",
              R"({"dns":{"filtered":["1.1.1.1"]},"udp":{"enabled":"yes"}})"),
       false, "json: value of \"enabled\" is string, want boolean", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tunnel answer follows the profile answer directly, so a body read too short or too far
    // would spoil the status line that comes next.
    RecordingConn conn({c.answer + kConnectOK});
    net::BufferedReader reader(conn);
    ProfileAnswer a = fetchProfile(conn, reader, kID, "gw", "T");
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.profile.UDP.Enabled, c.enabled);
    // Limits the check to cases where no profile is expected: a failed decode must not hand over
    // resolvers from the same document.
    EXPECT_TRUE(a.profile.DNS.Filtered.empty() || c.enabled);
    EXPECT_EQ(a.error ? a.error->text() : "", c.error);
    EXPECT_EQ(a.streamEnds, c.streamEnds);
    // The body was consumed: the tunnel answer comes next.
    EXPECT_TRUE(cstpConnect(conn, reader, kID, "gw", "T").has_value());
  }
}

// Hands out scripted streams and records what it was asked for.
class ScriptedDialer final : public Dialer {
 public:
  // Connections are handed out from the front; a test that queues none makes each dial fail.
  std::deque<std::unique_ptr<RecordingConn>> conns;
  // Address and server name of each dial, in order.
  std::vector<std::pair<std::string, std::string>> dials;

  core::Result<std::unique_ptr<net::Conn>> Dial(const std::string& address,
                                                const std::string& sni) override {
    // Recorded before the queue is checked, so failed dials are counted as well.
    dials.emplace_back(address, sni);
    if (conns.empty()) return core::Fail("connection refused");
    auto c = std::move(conns.front());
    conns.pop_front();
    return std::unique_ptr<net::Conn>(std::move(c));
  }
};

TEST_F(NegotiateTest, TunnelRequestFollowsOnTheSameStreamWhenItStaysOpen) {
  auto first = std::make_unique<RecordingConn>(std::vector<std::string>{
      Answer("200 OK", "Content-Type: application/json\r\n", kProfileJSON) + kConnectOK});
  // Ownership moves into the stream on the next line. The raw pointer stays valid as long as the
  // stream is not replaced, which is what this test expects.
  RecordingConn* firstRaw = first.get();
  GatewayStream stream = GatewayStream::Wrap(std::move(first));
  ScriptedDialer dialer;
  auto n = negotiateTunnel(stream, dialer, "192.0.2.1:443", "gw.example", kID, "TOK");
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_TRUE(dialer.dials.empty());
  EXPECT_FALSE(n->redialled);
  EXPECT_TRUE(n->profile.UDP.Enabled);
  EXPECT_EQ(n->config.Address->ToString(), "10.8.0.2");
  EXPECT_EQ(stream.conn.get(), firstRaw);
  // Both requests went out on the first connection.
  EXPECT_EQ(firstRaw->writes().size(), 2u);
}

TEST_F(NegotiateTest, TunnelRequestMovesToAFreshStreamWhenTheProfileAnswerCloses) {
  const std::string closing404 =
      Answer("404 Not Found", "Content-Type: text/html\r\nConnection: close\r\n", "<p>no</p>");
  // Three ways for a stream to end. The close header sets `streamEnds`, so no tunnel request is
  // tried on the old stream. The keep-alive answer promises more, and the end shows only when the
  // tunnel answer is read. The last answer gives no length, so its body extends to the end of the
  // stream.
  const struct {
    const char* name;
    std::string firstAnswers;
  } cases[] = {
      {"connection close header", closing404},
      {"stream ends after a keep-alive answer",
       Answer("404 Not Found", "Content-Type: text/html\r\n", "<p>no</p>")},
      {"body runs to the end of the stream",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n<p>no</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = std::make_unique<RecordingConn>(std::vector<std::string>{c.firstAnswers});
    // Fetched before the move because Replace closes and then destroys the first connection, which
    // can no longer be asked afterwards.
    auto firstClosed = first->closed_flag();
    GatewayStream stream = GatewayStream::Wrap(std::move(first));
    ScriptedDialer dialer;
    const std::string frame = std::string("STF\x01\x00\x00\x03\x00", 8);
    dialer.conns.push_back(
        std::make_unique<RecordingConn>(std::vector<std::string>{kConnectOK + frame}));
    // Taken while the dialer still owns the connection; it is compared later with the one the
    // stream holds.
    RecordingConn* second = dialer.conns.front().get();

    auto n = negotiateTunnel(stream, dialer, "192.0.2.1:443", "gw.example", kID, "TOK");
    ASSERT_TRUE(n.has_value()) << n.error().text();
    EXPECT_TRUE(n->redialled);
    EXPECT_EQ(n->config.Address->ToString(), "10.8.0.2");
    ASSERT_EQ(dialer.dials.size(), 1u);
    EXPECT_EQ(dialer.dials[0], (std::pair<std::string, std::string>{"192.0.2.1:443", "gw.example"}));
    EXPECT_TRUE(*firstClosed);
    EXPECT_EQ(stream.conn.get(), second);
    EXPECT_EQ(stream.reader->Buffered(), frame.size());  // the new reader holds the first frame
    const auto sent = second->writes();
    // A single write shows that the profile is not requested a second time on the new stream.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].starts_with("CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\n"));
    EXPECT_NE(sent[0].find("Cookie: webvpn=TOK\r\n"), std::string::npos);
  }
}

TEST_F(NegotiateTest, NoFreshStreamWhenTheGatewayRefusesOrNeverAnswered) {
  // Each case breaks one of the two conditions for a redial. The refusal is a real answer, so the
  // stream is not gone. In the other case the stream does end, but no profile answer came before
  // it, so the read error is returned as it is.
  const struct {
    const char* name;
    std::vector<std::string> answers;
    std::string error;
  } cases[] = {
      {"refusal on an open stream",
       {Answer("404 Not Found", "Content-Type: text/html\r\n", "x") +
        "HTTP/1.1 403 Forbidden\r\n\r\n"},
       "tunnel refused: HTTP/1.1 403 Forbidden"},
      {"profile never answered", {}, "read connect status: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayStream stream = GatewayStream::Wrap(std::make_unique<RecordingConn>(c.answers));
    ScriptedDialer dialer;
    auto n = negotiateTunnel(stream, dialer, "192.0.2.1:443", "gw", kID, "TOK");
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().text(), c.error);
    EXPECT_TRUE(dialer.dials.empty());
  }
}

TEST_F(NegotiateTest, FailedRedialReadsAsUnreachable) {
  // The close header makes negotiateTunnel dial at once. With nothing queued the dial fails, and
  // the caller must see the general text instead of "connection refused".
  GatewayStream stream = GatewayStream::Wrap(std::make_unique<RecordingConn>(
      std::vector<std::string>{Answer("404 Not Found", "Connection: close\r\n", "")}));
  ScriptedDialer dialer;
  auto n = negotiateTunnel(stream, dialer, "192.0.2.1:443", "gw", kID, "TOK");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "can't reach the server");
  // One failed dial ends the negotiation; there is no further attempt.
  EXPECT_EQ(dialer.dials.size(), 1u);
}

}  // namespace
}  // namespace hushway::engine
