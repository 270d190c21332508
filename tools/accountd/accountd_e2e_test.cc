// The app's account client and server catalogue, over the Linux HTTP client, against the
// development account service on loopback with a certificate from a test CA.
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/account_client.h"
#include "app/catalogue.h"
#include "app/data_folder.h"
#include "app/pow.h"
#include "engine/net/buffered_reader.h"
#include "engine/net/http_response.h"
#include "engine/net/unix_socket.h"
#include "platform/linux/desktop/curl_http_client.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/tls_peer.h"
#include "tools/accountd/accountd.h"

namespace hushway::accountd {
namespace {

namespace fs = std::filesystem;

// Each user stands for one outcome. The password of ann has "&", a space and "=", which must
// survive form encoding. bob has a plan, so the lock alone stops him; cy is not locked and lacks a
// plan.
constexpr std::string_view kAccounts = R"({"users":[
  {"username":"ann","password":"p&ss w=rd","tier":"plus","plan":"Hush Plus","active":true,
   "status":"active","period_end":"2026-01-31","next_billing_date":"2026-02-01",
   "subscription_status":2,"account_status":"good"},
  {"username":"bob","password":"pw","locked":true,"plan":"Hush Plus"},
  {"username":"cy","password":"pw"}]})";

// The second host is an IPv6 address without brackets, which must come through unchanged beside
// its separate port.
constexpr std::string_view kCatalogue =
    R"({"version":2,"updated":"2025-06-01","servers":[)"
    R"({"code":"de-fra","city":"Frankfurt","country":"Germany","host":"fra.example","port":443},)"
    R"({"code":"jp-tyo","city":"Tokyo","country":"Japan","host":"2001:db8::7","port":8443}]})";

// Gives each test its own folder, certificate, running service and client. The tests change the
// world around the service through the control socket, the catalogue file and the fake clock.
class AccountE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes running side by side out of each other's folder.
    dir_ = fs::temp_directory_path() / fmt::format("hushway-acct-{:08x}", std::random_device()());
    fs::create_directories(dir_);
    // The certificate names the address the client connects to, as the base URL uses the IP and
    // not a host name.
    const testsupport::Identity id = ca_.Issue({"127.0.0.1"});
    std::ofstream(dir_ / "cert.pem") << id.CertPem();
    std::ofstream(dir_ / "key.pem") << id.KeyPem();
    WriteCatalogue(std::string(kCatalogue));

    Options o;
    // Port 0 lets the system pick a free one; the client's URL takes the real port from Address().
    o.listen = "127.0.0.1:0";
    o.certFile = (dir_ / "cert.pem").string();
    o.keyFile = (dir_ / "key.pem").string();
    o.accounts = *ParseAccounts(kAccounts);
    o.serversFile = (dir_ / "servers.json").string();
    // 8 bits take about 256 tries on average, against 65536 for the default 16, which keeps the
    // many sign-ins quick.
    o.powBits = 8;
    o.control = (dir_ / "control.sock").string();
    // Challenge ages follow this clock, so a test can expire one without waiting.
    o.clock = &clock_;
    o.powLifetime = std::chrono::minutes(2);
    // Copied now, since o is moved into Start.
    control_ = o.control;
    auto service = AccountService::Start(std::move(o));
    ASSERT_TRUE(service.has_value()) << service.error().text();
    service_ = std::move(*service);
    client_ = Client("https://" + service_->Address() + "/api");
  }
  void TearDown() override {
    // Stops the service before its folder goes, as that holds the control socket and the
    // catalogue.
    service_.reset();
    fs::remove_all(dir_);
  }

  // Clients made here share one data folder, and so the device identifier kept in it.
  std::unique_ptr<app::AccountClient> Client(std::string base) {
    return std::make_unique<app::AccountClient>(platform::newPlatformHttpClient(), std::move(base),
                                                dir_ / "CorvaneHushway");
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next request reads it.
  void WriteCatalogue(const std::string& text) { std::ofstream(dir_ / "servers.json") << text; }

  // A command on the control socket; its answer line.
  std::string Control(std::string_view command) {
    // A failed connection comes back as its error text, so a comparison with "ok" fails and shows
    // the reason.
    auto conn = net::DialUnix(control_, std::chrono::seconds(2));
    if (!conn) return conn.error().text();
    (void)net::WriteString(**conn, std::string(command) + "\n");
    (*conn)->SetReadDeadline(net::After(std::chrono::seconds(5)));
    net::BufferedReader reader(**conn);
    auto line = reader.ReadLine();
    return line ? std::string(net::TrimSpace(*line)) : line.error().text();
  }

  // A login form with a solved challenge, or with the nonce replaced.
  std::map<std::string, std::string> LoginForm(const app::PowSolution& pow) {
    return {{"username", "ann"}, {"password", "p&ss w=rd"}, {"device_id", "d"},
            {"pow_challenge", pow.challenge}, {"pow_nonce", pow.nonce}};
  }
  // Posts the form directly, because AppLogin would fetch and solve a challenge of its own. An
  // empty result means the login was accepted; a transport failure gives its text instead.
  std::string LoginError(const std::map<std::string, std::string>& form) {
    auto reply = client_->apiPostForm("/app_login.php", form);
    return reply ? app::decodeLoginResult(*reply).error : reply.error().text();
  }

  fs::path dir_;
  testsupport::TestCA ca_;
  testsupport::ScopedTrust trust_{ca_};
  testing::FakeClock clock_;
  std::string control_;
  std::unique_ptr<AccountService> service_;
  std::unique_ptr<app::AccountClient> client_;
};

TEST_F(AccountE2E, SignsInShowsTheAccountAndSignsOut) {
  testing::LogCapture log;
  // The service looks names up exactly, so the client has to trim the spaces before sending.
  const app::LoginResult login = client_->AppLogin("  ann ", "p&ss w=rd");
  EXPECT_TRUE(login.ok);
  // 16 random bytes written as hex digits.
  EXPECT_EQ(login.token.size(), 32u);
  EXPECT_EQ(login.username, "ann");
  EXPECT_EQ(login.tier, "plus");
  EXPECT_TRUE(login.active);
  EXPECT_EQ(login.plan, "Hush Plus");
  EXPECT_EQ(login.error, "");
  EXPECT_EQ(client_->currentToken(), login.token);
  EXPECT_TRUE(log.Contains(
      fmt::format("accountd: login of ann from device {}: ok", client_->deviceID())));

  EXPECT_EQ(client_->AccountInfo("ann"),
            (app::AccountStatus{true, "plus", true, "active", "Hush Plus", "2026-01-31",
                                "2026-02-01", 2, "good"}));

  client_->Logout();
  EXPECT_EQ(client_->currentToken(), "");
  EXPECT_TRUE(log.Contains("accountd: logout"));
  EXPECT_FALSE(client_->AccountInfo("ann").found);
  // The service forgot the token too.
  client_->SetToken(login.token);
  EXPECT_FALSE(client_->AccountInfo("ann").found);
  // AccountInfo answers "not found" for a failed request as well; the raw call shows that the
  // service did reply, with 401.
  auto reply = client_->apiGetAuth("/account.php", "");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 401);
}

// Runs each refusal through the client and expects the service's error code with the other fields
// left empty. The service's faults act on the login request alone here, so the client still gets
// its challenge first.
TEST_F(AccountE2E, RefusedSignInsCarryTheServiceCode) {
  struct Case {
    const char* name;
    const char* fault;  // control command, or nullptr
    const char* user;
    const char* password;
    std::string error;
  } cases[] = {
      {"wrong password", nullptr, "ann", "nope", "invalid_credentials"},
      {"unknown user", nullptr, "zed", "pw", "invalid_credentials"},
      {"locked account", nullptr, "bob", "pw", "locked"},
      {"no plan", nullptr, "cy", "pw", "no_hush_plan"},
      {"locked by the service", "locked", "ann", "p&ss w=rd", "locked"},
      {"rate limited", "rate_limited", "ann", "p&ss w=rd", "rate_limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault != nullptr) {
      ASSERT_EQ(Control(c.fault), "ok");
    }
    const app::LoginResult r = client_->AppLogin(c.user, c.password);
    EXPECT_EQ(r, (app::LoginResult{false, "", "", "", false, "", c.error}));
    EXPECT_EQ(client_->currentToken(), "");
    // Clears the fault, or it would decide the outcome of the next case.
    ASSERT_EQ(Control("normal"), "ok");
  }
  EXPECT_EQ(Control("reboot"), "error: unknown command (slow, unavailable, rate_limited, locked, normal)");
}

TEST_F(AccountE2E, ProofsAreSingleUseExpireAndMustMeetTheBits) {
  auto pow = client_->solvePoW("app_login");
  ASSERT_TRUE(pow.has_value());
  // Checks the solution with the same functions the service uses, at the 8 bits set in SetUp.
  EXPECT_TRUE(app::powAccepted(app::powDigest(pow->challenge, std::stoull(pow->nonce)), 8));
  EXPECT_EQ(LoginError(LoginForm(*pow)), "");
  EXPECT_EQ(LoginError(LoginForm(*pow)), "pow_reused");

  pow = client_->solvePoW("app_login");
  ASSERT_TRUE(pow.has_value());
  // 121 seconds against a lifetime of 120. At exactly 120 the challenge would still be accepted,
  // as the service compares with ">".
  clock_.Advance(std::chrono::minutes(2) + std::chrono::seconds(1));
  EXPECT_EQ(LoginError(LoginForm(*pow)), "pow_expired");

  pow = client_->solvePoW("app_login");
  ASSERT_TRUE(pow.has_value());
  // Looks for a nonce that fails the check. About one in 256 passes at 8 bits, so this ends almost
  // at once, and the refusal then comes from the digest and not from the number's form.
  std::uint64_t wrong = 0;
  while (app::powAccepted(app::powDigest(pow->challenge, wrong), 8)) ++wrong;
  auto form = LoginForm(*pow);
  form["pow_nonce"] = std::to_string(wrong);
  EXPECT_EQ(LoginError(form), "pow_invalid");

  form = LoginForm({"00112233445566778899aabbccddeeff", "0"});  // never issued
  EXPECT_EQ(LoginError(form), "pow_invalid");
  // A missing nonce is refused before the challenge is looked up, hence a different code for the
  // same unknown challenge.
  form.erase("pow_nonce");
  EXPECT_EQ(LoginError(form), "pow_required");
}

TEST_F(AccountE2E, AnUnreachableServiceGivesUnreachable) {
  // Takes a free port and gives it up again, so nothing should be listening at the address.
  auto gone = *net::TcpListener::Listen("127.0.0.1:0");
  const std::string base = "https://" + gone->LocalAddr().ToString() + "/api";
  gone.reset();
  auto client = Client(base);
  testing::LogCapture log;
  EXPECT_EQ(client->AppLogin("ann", "pw").error, "unreachable");
  // The log shows that sign-in already failed at the challenge, before a login was posted.
  EXPECT_TRUE(log.Contains(
      fmt::format("api: pow challenge (app_login): GET \"{}/pow.php?scope=app_login\": ", base)))
      << log.Text();
  EXPECT_EQ(app::FetchServers(*client), std::nullopt);
  client->SetToken("tok");
  EXPECT_FALSE(client->AccountInfo("ann").found);
  // The local token goes even though the service can't be told.
  client->Logout();
  EXPECT_EQ(client->currentToken(), "");

  // A service that answers the challenge with an error status.
  ASSERT_EQ(Control("unavailable"), "ok");
  // The service does answer here, but a failed challenge request counts as "unreachable", whatever
  // code its body carries.
  EXPECT_EQ(client_->AppLogin("ann", "p&ss w=rd").error, "unreachable");
  EXPECT_TRUE(log.Contains("api: pow challenge (app_login): HTTP 503 Service Unavailable"));
}

// SetUp leaves slowDelay at 10 seconds, far beyond the 300 ms allowed below. The HTTP client is
// used directly to set that short time-out.
TEST_F(AccountE2E, ASlowServiceRunsIntoTheClientTimeOut) {
  ASSERT_EQ(Control("slow"), "ok");
  platform::CurlHttpClient http;
  app::HttpRequest req;
  req.method = "GET";
  req.url = "https://" + service_->Address() + "/api/pow.php?scope=app_login";
  req.timeout = std::chrono::milliseconds(300);
  req.bodyLimit = app::kMaxReplyBytes;
  auto reply = http.Exchange(req);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().Is(core::ErrorKind::kTimeout)) << reply.error().text();
  // Shutting down does not wait out the delay of the held answer.
}

TEST_F(AccountE2E, TheDeviceIdentifierIsMadeOnceAndSentWithEveryLogin) {
  testing::LogCapture log;
  // Making the client in SetUp must not create the file; the first login does.
  ASSERT_FALSE(fs::exists(dir_ / "CorvaneHushway" / "device_id"));
  ASSERT_TRUE(client_->AppLogin("ann", "p&ss w=rd").ok);
  const std::string id = app::ReadWholeFile(dir_ / "CorvaneHushway" / "device_id").value_or("");
  ASSERT_EQ(id.size(), 32u);
  // A second client on the same folder has to read the stored identifier, not make a new one.
  ASSERT_TRUE(Client("https://" + service_->Address() + "/api")->AppLogin("ann", "p&ss w=rd").ok);
  const std::string line = fmt::format("accountd: login of ann from device {}: ok", id);
  const std::string text = log.Text();
  const std::size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos);
  // Searching on from first + 1 finds the second login's line, proving that both sent the same
  // identifier.
  EXPECT_NE(text.find(line, first + 1), std::string::npos);
}

TEST_F(AccountE2E, FetchServersDecodesTheCatalogueOrAnswersNothing) {
  auto list = app::FetchServers(*client_);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<app::ServerInfo>{
                       {"de-fra", "Frankfurt", "Germany", "fra.example", 443},
                       {"jp-tyo", "Tokyo", "Japan", "2001:db8::7", 8443}}));

  // An empty list is a valid answer and differs from nullopt, which stands for failure.
  WriteCatalogue(R"({"version":3,"servers":[]})");
  list = app::FetchServers(*client_);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());

  WriteCatalogue(R"({"version":3,"servers":[{"host":"a",)");
  EXPECT_EQ(app::FetchServers(*client_), std::nullopt);

  // Doubled braces are literal ones for fmt. The text is valid JSON, so its 300000 characters of
  // padding are what gets it refused.
  WriteCatalogue(fmt::format(R"({{"servers":[],"pad":"{}"}})", std::string(300000, 'x')));
  EXPECT_EQ(app::FetchServers(*client_), std::nullopt);  // past the size limit

  // Puts a good catalogue back, so the 503 is the sole cause of the failure.
  WriteCatalogue(std::string(kCatalogue));
  ASSERT_EQ(Control("unavailable"), "ok");
  EXPECT_EQ(app::FetchServers(*client_), std::nullopt);  // status 503
}

}  // namespace
}  // namespace hushway::accountd
