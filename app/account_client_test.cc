// The client's own rules, with a recording stand-in for the network. The exchanges with a
// real account service are tested against hushway-accountd (tools/accountd).
#include "app/account_client.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "app/data_folder.h"
#include "core/json.h"

namespace hushway::app {
namespace {

namespace fs = std::filesystem;

// Answers every exchange with one canned reply (or error) and records the requests.
class CannedHttp final : public HttpClient {
 public:
  explicit CannedHttp(core::Result<HttpReply> answer) : answer_(std::move(answer)) {}
  core::Result<HttpReply> Exchange(const HttpRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    return answer_;
  }
  std::vector<HttpRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  core::Result<HttpReply> answer_;
  std::vector<HttpRequest> requests_;  // guarded by mu_
};

HttpReply Reply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct ClientFixture : ::testing::Test {
  void SetUp() override {
    folder = fs::temp_directory_path() / ("hw-account-" + std::to_string(std::random_device()()));
  }
  void TearDown() override { fs::remove_all(folder); }
  AccountClient Client(core::Result<HttpReply> answer, CannedHttp** http) {
    auto owned = std::make_unique<CannedHttp>(std::move(answer));
    *http = owned.get();
    return AccountClient(std::move(owned), "https://acct.test/api", folder);
  }
  fs::path folder;
};

TEST(QueryEscape, KeepsUnreservedAndEncodesTheRest) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"app_login", "app_login"},
      {"a b", "a+b"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"p&w=1+2/%", "p%26w%3D1%2B2%2F%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(queryEscape(c.in), c.out);
  }
  EXPECT_EQ(encodeForm({{"username", "ann"}, {"password", "a b&c"}, {"device_id", "d"},
                        {"pow_nonce", "12"}, {"pow_challenge", "c"}}),
            "device_id=d&password=a+b%26c&pow_challenge=c&pow_nonce=12&username=ann");
}

TEST(AccountRecords, JsonKeysInTheirOrderAndEmptyLoginFieldsLeftOut) {
  EXPECT_EQ(core::json::Dump(ToJson(LoginResult{})), R"({"ok":false,"active":false})");
  LoginResult full{true, "tok", "ann", "plus", true, "Hush Plus", "e"};
  EXPECT_EQ(core::json::Dump(ToJson(full)),
            R"({"ok":true,"token":"tok","username":"ann","tier":"plus","active":true,)"
            R"("plan":"Hush Plus","error":"e"})");
  EXPECT_EQ(core::json::Dump(ToJson(AccountStatus{})),
            R"({"found":false,"tier":"","active":false,"status":"","plan":"","period_end":"",)"
            R"("next_billing_date":"","subscription_status":0,"account_status":""})");
}

TEST(AccountRecords, DecodingLoginAndAccountReplies) {
  struct LoginCase {
    const char* name;
    HttpReply reply;
    LoginResult want;
  } logins[] = {
      {"401 with a code", Reply(401, R"({"ok":false,"error":"invalid_credentials"})"),
       {false, "", "", "", false, "", "invalid_credentials"}},
      {"keys in any case, unknown keys ignored",
       Reply(200, R"({"OK":true,"Token":"t","TIER":"plus","active":true,"extra":[1]})"),
       {true, "t", "", "plus", true, "", ""}},
      {"an html error page", Reply(502, "<html>bad gateway</html>"), {}},
      {"a field of the wrong type stays empty", Reply(200, R"({"ok":"yes","error":"locked"})"),
       {false, "", "", "", false, "", "locked"}},
      // One stray byte costs one character, not the sign-in.
      {"a byte that is not UTF-8",
       Reply(200, "{\"ok\":true,\"token\":\"t\",\"plan\":\"Hush Plus\xa0\",\"active\":true}"),
       {true, "t", "", "", true, "Hush Plus\xef\xbf\xbd", ""}},
  };
  for (const auto& c : logins) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeLoginResult(c.reply), c.want);
  }
  HttpReply tooLarge = Reply(200, R"({"ok":true})");
  tooLarge.bodyTooLarge = true;
  EXPECT_EQ(decodeLoginResult(tooLarge), LoginResult{});

  auto account = decodeAccountStatus(Reply(200,
      R"({"found":true,"tier":"plus","active":true,"status":"active","plan":"Hush Plus",)"
      R"("Period_End":"2026-01-31","next_billing_date":"2026-02-01","subscription_status":2,)"
      R"("account_status":"ok"})"));
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(*account, (AccountStatus{true, "plus", true, "active", "Hush Plus", "2026-01-31",
                                     "2026-02-01", 2, "ok"}));
  auto stray = decodeAccountStatus(Reply(200, "{\"found\":true,\"plan\":\"Pl\xfcs\",\"tier\":\"plus\"}"));
  ASSERT_TRUE(stray.has_value());
  EXPECT_EQ(*stray, (AccountStatus{true, "plus", false, "", "Pl\xef\xbf\xbds", "", "", 0, ""}));
  EXPECT_FALSE(decodeAccountStatus(Reply(200, R"({"found":true,"subscription_status":"2"})")));
  EXPECT_FALSE(decodeAccountStatus(Reply(200, "[]")));
}

TEST_F(ClientFixture, SendsNothingWithoutCredentialsOrToken) {
  CannedHttp* http = nullptr;
  AccountClient client = Client(Reply(200, "{}"), &http);
  EXPECT_EQ(client.AppLogin("  ", "x").error, "invalid_credentials");
  EXPECT_EQ(client.AppLogin("ann", "").error, "invalid_credentials");
  EXPECT_EQ(core::json::Dump(ToJson(client.AppLogin(" \t", "x"))),
            R"({"ok":false,"active":false,"error":"invalid_credentials"})");
  EXPECT_FALSE(client.AccountInfo("ann").found);  // no token
  client.Logout();                                // signed out already
  client.SetToken("tok");
  EXPECT_FALSE(client.AccountInfo("   ").found);  // no user name
  EXPECT_TRUE(http->Requests().empty());
}

TEST_F(ClientFixture, TokenIsTrimmedSentAsBearerAndClearedByLogout) {
  CannedHttp* http = nullptr;
  AccountClient client = Client(core::Fail("connection refused"), &http);
  client.SetToken("  tok\n");
  EXPECT_EQ(client.currentToken(), "tok");
  EXPECT_FALSE(client.AccountInfo("ann").found);  // unreachable: the empty record
  client.Logout();                                // unreachable: signed out all the same
  EXPECT_EQ(client.currentToken(), "");
  const auto requests = http->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, "https://acct.test/api/account.php");
  EXPECT_EQ(requests[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok"},
                                                              {"X-App-Token", "tok"}}));
  EXPECT_EQ(requests[0].timeout, kGetTimeout);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].url, "https://acct.test/api/app_logout.php");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok"}}));
  EXPECT_EQ(requests[1].timeout, kLogoutTimeout);
}

TEST_F(ClientFixture, DeviceIdentifierIsMadeOnceAndReused) {
  CannedHttp* http = nullptr;
  AccountClient client = Client(Reply(200, "{}"), &http);
  const std::string id = client.deviceID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(folder / "device_id"), id);
  EXPECT_EQ(client.deviceID(), id);
  AccountClient other = Client(Reply(200, "{}"), &http);
  EXPECT_EQ(other.deviceID(), id);

  std::ofstream(folder / "device_id") << "0123456789abcdef0123456789abcdef\n";
  EXPECT_EQ(client.deviceID(), "0123456789abcdef0123456789abcdef");
  std::ofstream(folder / "device_id") << " \n";  // blank: a new one
  const std::string fresh = client.deviceID();
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, id);
}

}  // namespace
}  // namespace hushway::app
