// The client's login, profile and tunnel request against the development gateway on
// loopback, through the real dialer and TLS stream, with certificates from a test CA.
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/auth.h"
#include "engine/cstp.h"
#include "engine/dialer.h"
#include "engine/negotiate.h"
#include "engine/net/ip_checksum.h"
#include "engine/net/unix_socket.h"
#include "tests/support/tls_peer.h"
#include "tools/gateway/gateway.h"
#include "tools/gateway/responder.h"
#include "tests/support/read_frame.h"

namespace hushway::gateway {
namespace {

namespace fs = std::filesystem;
using engine::GatewayStream;

// SetUp gives this key to both sides, so the knock matches unless a test changes the client's key.
constexpr std::string_view kKey = "K3yForTheLoopbackGatewayTests000";
constexpr std::string_view kProfile =
    R"({"udp":{"enabled":true,"alpn":["h3"]},"dns":{"filtered":["10.8.0.53"]}})";

std::vector<std::uint8_t> EchoRequest() {
  std::vector<std::uint8_t> p = {0x45, 0, 0, 32, 0, 1, 0, 0, 64, 1, 0, 0, 10, 8, 0, 2,
                                 192, 0, 2, 9, 8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  const std::uint16_t ip = net::Checksum(std::span(p).first(20));
  p[10] = ip >> 8;
  p[11] = ip & 0xff;
  const std::uint16_t icmp = net::Checksum(std::span(p).subspan(20));
  p[22] = icmp >> 8;
  p[23] = icmp & 0xff;
  return p;
}

// Holds a client and a gateway in one process, with a fresh directory, CA and options for each
// test. SetUp only prepares; a test calls Start itself, so it can change options_ first.
class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("hushway-gw-{:08x}", rd());
    fs::create_directories(dir_);
    trust_ = std::make_unique<testsupport::ScopedTrust>(ca_);
    const testsupport::Identity id = ca_.Issue({"gw.test"});
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // gateway loads it.
    std::ofstream(dir_ / "cert.pem") << id.CertPem();
    std::ofstream(dir_ / "key.pem") << id.KeyPem();

    // Port 0 lets the system pick a free port; Dial asks the gateway for the real one.
    options_.listen = "127.0.0.1:0";
    options_.certFile = (dir_ / "cert.pem").string();
    options_.keyFile = (dir_ / "key.pem").string();
    // The first password contains characters that XML reserves, so the login also checks that they
    // survive the trip. The second user has an error text, which a correct password brings out.
    options_.users = *ParseUsers("ann:p&ss<w>rd\nold:pw:Your account has expired\n");
    options_.profile = std::string(kProfile);
    options_.key = std::string(kKey);
    options_.knockStep = 30;
    options_.control = (dir_ / "control.sock").string();
    options_.push.pool = *core::IPNet::Parse("10.8.0.0/24");
    // Short enough for the gateway's own dead-peer requests to arrive during a test.
    options_.push.dpdInterval = std::chrono::milliseconds(200);
    options_.push.extra = {{"X-CSTP-DNS", "10.8.0.1"},
                           {"X-CSTP-DNS", "10.8.0.53"},
                           {"X-CSTP-Split-Include", "10.0.0.0/255.0.0.0"},
                           {"X-CSTP-Session-Timeout", "None"},
                           {"X-Hushway-Tier", "plus"},
                           {"X-Hushway-Rate-Down", "125000"},
                           {"X-Hushway-Rate-Up", "62500"},
                           {"X-Hushway-Max-Devices", "3"}};
    engine::SetGatewayKey(std::string(kKey));
  }

  void TearDown() override {
    // The gateway stops first, while its files and responder_ still exist. The client's key is set
    // through a free function and would outlast the fixture, so it is cleared here.
    gw_.reset();
    engine::SetGatewayKey("");
    std::error_code ec;
    // The error_code form does not throw on a file system error, so a failed cleanup does not fail
    // the test.
    fs::remove_all(dir_, ec);
  }

  void Start() {
    // options_ is passed by value, so changes a test makes after this do not reach the running
    // gateway.
    auto gw = Gateway::Start(options_, responder_);
    ASSERT_TRUE(gw.has_value()) << gw.error().text();
    gw_ = std::move(*gw);
  }

  GatewayStream Dial() {
    // Connects to the loopback address but gives the name the certificate was issued for.
    auto conn = dialer_.Dial(gw_->Address(), "gw.test");
    EXPECT_TRUE(conn.has_value()) << conn.error().text();
    return GatewayStream::Wrap(std::move(*conn));
  }

  core::Result<std::string> Login(GatewayStream& s, std::string_view user = "ann",
                                  std::string_view pass = "p&ss<w>rd") {
    return engine::cstpAuth(*s.conn, *s.reader, id_, "gw.test", user, pass);
  }

  core::Result<engine::Negotiated> Negotiate(GatewayStream& s, const std::string& token) {
    // Gets the dialer and the address as well as the stream, because it may have to dial again; s
    // is then the stream that carries the tunnel.
    return engine::negotiateTunnel(s, dialer_, gw_->Address(), "gw.test", id_, token);
  }

  // The next frame other than a dead-peer request (which it answers), within `limit`.
  core::Result<engine::Frame> NextFrame(GatewayStream& s,
                                        core::Duration limit = std::chrono::seconds(5)) {
    // Set once for the whole loop, so dead-peer requests answered on the way do not extend the
    // limit.
    s.conn->SetReadDeadline(net::After(limit));
    while (true) {
      auto f = testing::ReadOneFrame(*s.reader);
      if (!f || f->type != engine::frameDPDRequest) return f;
      ++dpdSeen_;
      (void)engine::writeFrame(*s.conn, engine::frameDPDResponse, {});
    }
  }

  // Sends the ping through the tunnel and checks the reply. Byte 20 is the ICMP type, just after
  // the 20-byte IP header, and must have gone from 8 to 0. Bytes 16 to 19 are the destination,
  // which must now be the client's address.
  void ExpectEchoAnswered(GatewayStream& s) {
    ASSERT_TRUE(engine::writeFrame(*s.conn, engine::frameData, EchoRequest()));
    auto f = NextFrame(s);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    ASSERT_EQ(f->type, engine::frameData);
    ASSERT_EQ(f->payload.size(), 32u);
    EXPECT_EQ(f->payload[20], 0);  // echo reply
    EXPECT_EQ(std::vector<std::uint8_t>(f->payload.begin() + 16, f->payload.begin() + 20),
              (std::vector<std::uint8_t>{10, 8, 0, 2}));
  }

  // Opens a new connection for each command. The server writes its answer after the handler has
  // returned, so once this returns "ok" the command has been carried out. A failed read returns
  // the error text, which then fails the caller's comparison.
  std::string Control(std::string_view command) {
    auto conn = net::DialUnix(options_.control, std::chrono::seconds(2));
    EXPECT_TRUE(conn.has_value());
    (void)net::WriteString(**conn, std::string(command) + "\n");
    net::BufferedReader reader(**conn);
    (*conn)->SetReadDeadline(net::After(std::chrono::seconds(5)));
    auto line = reader.ReadLine();
    return line ? std::string(net::TrimSpace(*line)) : line.error().text();
  }

  fs::path dir_;
  testsupport::TestCA ca_;
  // Declared after ca_, which it is built from, so it is destroyed first.
  std::unique_ptr<testsupport::ScopedTrust> trust_;
  Options options_;
  // The gateway keeps a reference to this, so it must be declared before gw_ and outlive it.
  Responder responder_;
  std::unique_ptr<Gateway> gw_;
  engine::anyConnectDialer dialer_;
  const engine::clientID id_{std::string(engine::kUserAgent), "PUB", "DHPUB"};
  // Dead-peer requests that NextFrame has answered and hidden from the test.
  int dpdSeen_ = 0;
};

TEST_F(GatewayE2E, LoginProfileAndTunnel) {
  Start();
  GatewayStream s = Dial();
  auto token = Login(s);
  ASSERT_TRUE(token.has_value()) << token.error().text();
  auto n = Negotiate(s, *token);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  // The gateway keeps the stream open after serving the profile, so the tunnel request goes out on
  // the same one.
  EXPECT_FALSE(n->redialled);
  EXPECT_TRUE(n->profile.UDP.Enabled);
  EXPECT_EQ(n->profile.DNS.Filtered, (std::vector<std::string>{"10.8.0.53"}));

  const engine::TunnelConfig& c = n->config;
  ASSERT_TRUE(c.Address.has_value());
  EXPECT_EQ(c.Address->ToString(), "10.8.0.2");
  EXPECT_EQ(c.Netmask, (std::array<std::uint8_t, 4>{255, 255, 255, 0}));
  EXPECT_EQ(c.MTU, 1400);
  ASSERT_EQ(c.DNS.size(), 2u);
  EXPECT_EQ(c.DNS[1].ToString(), "10.8.0.53");
  ASSERT_EQ(c.SplitInclude.size(), 1u);
  EXPECT_EQ(c.SplitInclude[0].ToString(), "10.0.0.0/8");
  EXPECT_FALSE(c.DefaultRoute);
  EXPECT_EQ(c.SessionTimeout, -1);
  EXPECT_EQ(c.Tier, "plus");
  EXPECT_EQ(c.RateDownBps, 125000);
  EXPECT_EQ(c.RateUpBps, 62500);
  EXPECT_EQ(c.MaxDevices, 3);

  ExpectEchoAnswered(s);
  // The gateway asks whether the client is alive, and answers when asked.
  ASSERT_TRUE(engine::writeFrame(*s.conn, engine::frameDPDRequest, {}));
  auto answer = NextFrame(s);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->type, engine::frameDPDResponse);
  // NextFrame hides the gateway's request, so each round has to end in a timeout while dpdSeen_
  // goes up. With 200 ms between requests and 50 ms a round, about four rounds are enough; if one
  // was already seen, the loop does not run.
  while (dpdSeen_ == 0) {
    auto f = NextFrame(s, std::chrono::milliseconds(50));
    ASSERT_TRUE(!f.has_value() && f.error().Is(core::ErrorKind::kTimeout)) << "unexpected frame";
  }
}

TEST_F(GatewayE2E, LoginAnswers) {
  Start();
  // A wrong password and an unknown user must give the same text and kind, so the answer does not
  // tell which names exist. The user with an error text gets it word for word, with the generic
  // kind.
  const struct {
    const char* user;
    const char* pass;
    std::string error;
    core::ErrorKind kind;
  } cases[] = {
      {"ann", "wrong", "Login failed", core::ErrorKind::kLoginRejected},
      {"nobody", "p&ss<w>rd", "Login failed", core::ErrorKind::kLoginRejected},
      {"old", "pw", "Your account has expired", core::ErrorKind::kGeneric},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    GatewayStream s = Dial();
    auto token = Login(s, c.user, c.pass);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().text(), c.error);
    EXPECT_EQ(token.error().kind(), c.kind);
  }
}

TEST_F(GatewayE2E, WrongOrMissingKnockReadsAsKeyMismatch) {
  Start();
  for (const std::string key : {"AnotherKeyThatTheGatewayLacks000", ""}) {
    SCOPED_TRACE(key.empty() ? "no key" : "wrong key");
    // Only the client's key changes; the running gateway keeps its own. It answers the login with
    // its not-found page, which the client must report as a key mismatch and not as a rejected
    // login.
    engine::SetGatewayKey(key);
    GatewayStream s = Dial();
    auto token = Login(s);
    ASSERT_FALSE(token.has_value());
    EXPECT_TRUE(token.error().Is(core::ErrorKind::kGatewayKeyMismatch)) << token.error().text();
  }
}

TEST_F(GatewayE2E, TunnelMovesToAFreshStreamWithoutAProfileEndpoint) {
  // Without a profile the gateway sends its not-found page and ends the stream. The client must
  // then dial again and present the same token there, with UDP left off.
  options_.profile.reset();
  Start();
  GatewayStream s = Dial();
  auto token = Login(s);
  ASSERT_TRUE(token.has_value()) << token.error().text();
  auto n = Negotiate(s, *token);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_TRUE(n->redialled);
  EXPECT_FALSE(n->profile.UDP.Enabled);
  EXPECT_EQ(n->config.Address->ToString(), "10.8.0.2");
  ExpectEchoAnswered(s);
}

TEST_F(GatewayE2E, TokenResumesAfterItsStreamEnds) {
  Start();
  std::string token;
  {
    GatewayStream s = Dial();
    auto t = Login(s);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    token = *t;
    ASSERT_TRUE(Negotiate(s, token).has_value());
    // Ends the stream but not the session. Nothing waits for the gateway to notice, so the next
    // tunnel request may arrive while the old tunnel is still registered; the token must give the
    // same address.
    s.conn->Close();
  }
  GatewayStream again = Dial();
  auto n = Negotiate(again, token);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(n->config.Address->ToString(), "10.8.0.2");
  ExpectEchoAnswered(again);

  // The knock is valid here and only the token is unknown, so the refusal comes from the session
  // check. The client's error carries the gateway's status line.
  GatewayStream stranger = Dial();
  auto refused = Negotiate(stranger, "NOT-A-TOKEN");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "tunnel refused: HTTP/1.1 401 Unauthorized");
}

TEST_F(GatewayE2E, FaultsFromTheControlSocket) {
  Start();
  EXPECT_EQ(Control("reboot"),
            "error: unknown command (drop, silent, refuse-logins, disconnect, renumber, "
            "block-udp, silent-udp, lose-udp, refuse-attach, drop-udp, hang-after-hello, "
            "reset-after-hello, reset-after-kb N, normal)");
  for (const char* bad : {"reset-after-kb", "reset-after-kb 0", "reset-after-kb ten"}) {
    EXPECT_TRUE(Control(bad).starts_with("error: unknown command")) << bad;
  }

  EXPECT_EQ(Control("refuse-logins"), "ok");
  {
    GatewayStream s = Dial();
    auto token = Login(s);
    ASSERT_FALSE(token.has_value());
    EXPECT_TRUE(token.error().Is(core::ErrorKind::kLoginRejected));
  }
  EXPECT_EQ(Control("normal"), "ok");

  GatewayStream s = Dial();
  auto token = Login(s);
  ASSERT_TRUE(token.has_value()) << token.error().text();
  ASSERT_TRUE(Negotiate(s, *token).has_value());

  EXPECT_EQ(Control("silent"), "ok");
  ASSERT_TRUE(engine::writeFrame(*s.conn, engine::frameDPDRequest, {}));
  auto quiet = NextFrame(s, std::chrono::milliseconds(600));
  ASSERT_FALSE(quiet.has_value());
  EXPECT_TRUE(quiet.error().Is(core::ErrorKind::kTimeout)) << quiet.error().text();
  EXPECT_EQ(Control("normal"), "ok");
  ExpectEchoAnswered(s);

  EXPECT_EQ(Control("disconnect"), "ok");
  auto bye = NextFrame(s);
  ASSERT_TRUE(bye.has_value()) << bye.error().text();
  EXPECT_EQ(bye->type, engine::frameDisconnect);

  GatewayStream other = Dial();
  auto t2 = Login(other);
  ASSERT_TRUE(t2.has_value());
  ASSERT_TRUE(Negotiate(other, *t2).has_value());
  EXPECT_EQ(Control("drop"), "ok");
  auto gone = NextFrame(other);
  ASSERT_FALSE(gone.has_value());
  EXPECT_FALSE(gone.error().Is(core::ErrorKind::kTimeout)) << gone.error().text();
}

// The filters a connection check must tell apart, each switched on and off again while the
// gateway runs: how the client's dial ends under each.
TEST_F(GatewayE2E, FiltersOnThePathFromTheControlSocket) {
  Start();
  engine::anyConnectDialer quick(
      engine::Config{}, engine::DialLimits{std::chrono::seconds(2), std::chrono::seconds(1)});
  const struct {
    const char* command;
    core::ErrorKind kind;
  } cases[] = {
      {"hang-after-hello", core::ErrorKind::kTimeout},
      {"reset-after-hello", core::ErrorKind::kConnectionReset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(Control(c.command), "ok");
    auto conn = quick.Dial(gw_->Address(), "gw.test");
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().Is(c.kind)) << conn.error().text();
    ASSERT_EQ(Control("normal"), "ok");
    EXPECT_TRUE(quick.Dial(gw_->Address(), "gw.test").has_value());
  }

  // Login forms asked for again and again on one stream: the stream is cut once 8 KiB have
  // passed it (the handshake included), and never before.
  ASSERT_EQ(Control("reset-after-kb 8"), "ok");
  GatewayStream s = Dial();
  std::size_t answered = 0;
  core::Status last;
  while (last && answered < 100) {
    auto reply =
        engine::postAuth(*s.conn, *s.reader, id_, "gw.test", "/", engine::initDocument("gw.test"));
    if (reply) ++answered;
    last = reply ? core::Status{} : core::Status(std::unexpected(reply.error()));
  }
  ASSERT_FALSE(last.has_value()) << "never cut";
  EXPECT_TRUE(last.error().Is(core::ErrorKind::kConnectionReset)) << last.error().text();
  EXPECT_GE(answered, 2u);
  ASSERT_EQ(Control("normal"), "ok");
}

TEST_F(GatewayE2E, ShutdownSaysGoodbyeOnEveryTunnel) {
  Start();
  GatewayStream s = Dial();
  auto token = Login(s);
  ASSERT_TRUE(token.has_value()) << token.error().text();
  ASSERT_TRUE(Negotiate(s, *token).has_value());
  // Returns after the gateway's stream tasks have ended, so the frame read next was sent before
  // the close. If the streams were closed first, the client would see an ended stream with no
  // goodbye.
  gw_->Shutdown();
  auto bye = NextFrame(s);
  ASSERT_TRUE(bye.has_value()) << bye.error().text();
  EXPECT_EQ(bye->type, engine::frameDisconnect);
}

}  // namespace
}  // namespace hushway::gateway
