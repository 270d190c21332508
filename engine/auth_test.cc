#include "engine/auth.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "hushway/build_settings.h"
#include "tests/support/recording_conn.h"

namespace hushway::engine {
namespace {

using testing::RecordingConn;

constexpr std::string_view kKey = "0123456789abcdefABCDEFGHIJKLMNOP";

// Each test starts and ends without a gateway key.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override { SetGatewayKey(""); }
  void TearDown() override { SetGatewayKey(""); }
};

std::string Answer(std::string_view status, std::string_view body,
                   std::string_view extraHeaders = "") {
  return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: {}\r\n\r\n{}", status, extraHeaders,
                     body.size(), body);
}

const clientID kID{"AnyConnect Windows 5.1.16.194", "PUB", "DHPUB"};
const std::string kInitOK = Answer("200 OK", "<config-auth type=\"auth-request\"></config-auth>");

// Expected values computed independently with `openssl dgst -sha256 -hmac`.
TEST_F(AuthTest, KnockCookieFollowsTheTimeStep) {
  const struct {
    std::int64_t unix;
    std::string cookie;
  } cases[] = {
      {1699999980, "sessionid=fb722a29c7a904c4"},  // first second of step 56666666
      {1700000000, "sessionid=fb722a29c7a904c4"},
      {1700000009, "sessionid=fb722a29c7a904c4"},  // last second of the same step
      {1700000010, "sessionid=ebcad82f67bcca65"},  // the next step
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix);
    EXPECT_EQ(knockCookieAt(kKey, c.unix, 30), c.cookie);
  }
  EXPECT_EQ(knockCookieAt("", 1700000000, 30), "");
}

TEST_F(AuthTest, KnockCookieUsesTheStoredKeyAndTheBuildStep) {
  EXPECT_EQ(knockCookie(), "");
  SetGatewayKey(std::string(kKey));
  const auto unixNow = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = unixNow();
  const std::string cookie = knockCookie();
  const std::int64_t after = unixNow();
  EXPECT_TRUE(cookie == knockCookieAt(kKey, before, build::kKnockStepSeconds) ||
              cookie == knockCookieAt(kKey, after, build::kKnockStepSeconds))
      << cookie;
}

TEST_F(AuthTest, LoginRequestBytesInOneWrite) {
  const std::string body = "<x/>";
  const std::string head =
      "POST /auth HTTP/1.1\r\n"
      "Host: vpn.example.net\r\n"
      "User-Agent: AnyConnect Windows 5.1.16.194\r\n"
      "Accept: */*\r\n"
      "Accept-Encoding: identity\r\n"
      "X-Transcend-Version: 1\r\n"
      "X-AnyConnect-STRAP-Pubkey: PUB\r\n"
      "X-AnyConnect-STRAP-DH-Pubkey: DHPUB\r\n";
  const std::string tail =
      "X-Aggregate-Auth: 1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 4\r\n"
      "Connection: keep-alive\r\n"
      "\r\n<x/>";

  {
    SCOPED_TRACE("without a gateway key");
    RecordingConn conn({Answer("200 OK", "")});
    net::BufferedReader reader(conn);
    ASSERT_TRUE(postAuth(conn, reader, kID, "vpn.example.net", "/auth", body).has_value());
    ASSERT_EQ(conn.writes().size(), 1u);
    EXPECT_EQ(conn.writes()[0], head + tail);
  }
  {
    SCOPED_TRACE("with a gateway key");
    SetGatewayKey(std::string(kKey));
    RecordingConn conn({Answer("200 OK", "")});
    net::BufferedReader reader(conn);
    ASSERT_TRUE(postAuth(conn, reader, kID, "vpn.example.net", "/auth", body).has_value());
    ASSERT_EQ(conn.writes().size(), 1u);
    const std::string sent = conn.writes()[0];
    ASSERT_TRUE(sent.starts_with(head + "Cookie: sessionid=")) << sent;
    const std::string cookieLine = sent.substr(head.size(), sent.find("\r\n", head.size()) + 2 -
                                                                head.size());
    EXPECT_EQ(cookieLine.size(), std::string("Cookie: sessionid=\r\n").size() + 16);
    EXPECT_EQ(sent.substr(head.size() + cookieLine.size()), tail);
  }
}

TEST_F(AuthTest, IdentityLeavesOutEmptyKeys) {
  std::string out;
  clientID{"UA", "", ""}.writeIdentity(out);
  EXPECT_EQ(out, "User-Agent: UA\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
                 "X-Transcend-Version: 1\r\n");
  out.clear();
  clientID{"UA", "", "DH"}.writeIdentity(out);
  EXPECT_TRUE(out.ends_with("X-Transcend-Version: 1\r\nX-AnyConnect-STRAP-DH-Pubkey: DH\r\n"));
}

// A value that carries CR or LF would end its header line and add lines of its own to every
// request of the session: such a request is never written.
TEST_F(AuthTest, ValuesWithLineBreaksNeverReachTheGateway) {
  const std::string injected = "PUB\r\nX-Injected: 1";
  struct Case {
    const char* name;
    clientID id;
    std::string host;
    std::string token;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"plain values", kID, "vpn.example.net", "T0KEN", ""},
      {"a key with CR LF", {kID.userAgent, injected, "DHPUB"}, "vpn.example.net", "",
       "the X-AnyConnect-STRAP-Pubkey header's value holds a line break"},
      {"a DH key with a bare LF", {kID.userAgent, "PUB", "DH\nX: 1"}, "vpn.example.net", "",
       "the X-AnyConnect-STRAP-DH-Pubkey header's value holds a line break"},
      {"a host with CR", kID, "vpn.example.net\rX: 1", "",
       "the Host header's value holds a line break"},
      {"a token with LF", kID, "vpn.example.net", "T\nX: 1",
       "the Cookie header's value holds a line break"},
      {"a NUL", kID, std::string("vpn\0x", 5), "", "the Host header's value holds a line break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = checkHeaderValues(c.id, c.host, c.token);
    EXPECT_EQ(st ? "" : st.error().text(), c.error);
    if (!c.token.empty()) continue;  // logins carry no token
    RecordingConn conn({Answer("200 OK", "")});
    net::BufferedReader reader(conn);
    const auto sent = postAuth(conn, reader, c.id, c.host, "/auth", "<x/>");
    EXPECT_EQ(sent ? "" : sent.error().text(), c.error);
    EXPECT_EQ(conn.writes().size(), c.error.empty() ? 1u : 0u);
  }
}

TEST_F(AuthTest, LoginSetsDeadlinesBeforeWritingAndReading) {
  RecordingConn conn({Answer("200 OK", "")});
  net::BufferedReader reader(conn);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(postAuth(conn, reader, kID, "h", "/", "b").has_value());
  const auto end = std::chrono::steady_clock::now();
  ASSERT_EQ(conn.write_deadlines().size(), 1u);
  ASSERT_EQ(conn.read_deadlines().size(), 1u);
  EXPECT_GE(conn.write_deadlines()[0], start + std::chrono::seconds(15));
  EXPECT_LE(conn.write_deadlines()[0], end + std::chrono::seconds(15));
  EXPECT_GE(conn.read_deadlines()[0], start + std::chrono::seconds(30));
  EXPECT_LE(conn.read_deadlines()[0], end + std::chrono::seconds(30));
}

TEST_F(AuthTest, AnswerTable) {
  const std::string authOK = Answer("200 OK", "<config-auth type=\"complete\"></config-auth>",
                                    "Set-Cookie: webvpnc=other; path=/\r\n"
                                    "Set-Cookie: webvpn=TOKEN123; path=/; Secure\r\n");
  const std::string mismatch = GatewayKeyMismatchError().text();
  const struct {
    const char* name;
    std::vector<std::string> answers;
    std::string token;  // expected on success
    std::string error;  // expected text on failure
    core::ErrorKind kind = core::ErrorKind::kGeneric;
  } cases[] = {
      {"init 404", {Answer("404 Not Found", "<html>nope</html>")}, "", mismatch,
       core::ErrorKind::kGatewayKeyMismatch},
      {"init 405", {Answer("405 Method Not Allowed", "")}, "", mismatch,
       core::ErrorKind::kGatewayKeyMismatch},
      {"init 200 web page", {Answer("200 OK", "<html>welcome</html>")}, "", mismatch,
       core::ErrorKind::kGatewayKeyMismatch},
      {"init 500", {Answer("500 Internal Server Error", "")}, "",
       "auth init: status 500 Internal Server Error"},
      {"init unanswered", {}, "", "auth init: EOF", core::ErrorKind::kEndOfStream},
      {"submit 403", {kInitOK, Answer("403 Forbidden", "")}, "", "auth submit: status 403 Forbidden"},
      {"submit unanswered", {kInitOK}, "", "auth submit: EOF", core::ErrorKind::kEndOfStream},
      {"second cookie is the token", {kInitOK, authOK}, "TOKEN123", ""},
      {"quoted and folded in one read", {kInitOK + Answer("200 OK", "",
                                                          "Set-Cookie: webvpn=\"Q\"\r\n")},
       "Q", ""},
      {"cleared cookie is no token",
       {kInitOK, Answer("200 OK", "", "Set-Cookie: webvpn=; expires=Thu, 01 Jan 1970\r\n")}, "",
       "login failed (check username/password)", core::ErrorKind::kLoginRejected},
      {"capitalised login failed",
       {kInitOK, Answer("200 OK", "<auth><error id=\"e\" param1=\"\">  Login Failed </error></auth>")},
       "", "Login Failed", core::ErrorKind::kLoginRejected},
      {"other error text",
       {kInitOK, Answer("200 OK", "<error>Your account has expired</error>")}, "",
       "Your account has expired"},
      {"empty body", {kInitOK, Answer("200 OK", "")}, "", "login failed (check username/password)",
       core::ErrorKind::kLoginRejected},
      {"unclosed error element", {kInitOK, Answer("200 OK", "<error>Login failed")}, "",
       "login failed (check username/password)", core::ErrorKind::kLoginRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConn conn(c.answers);
    net::BufferedReader reader(conn);
    auto token = cstpAuth(conn, reader, kID, "vpn.example.net", "ann", "pw");
    if (!c.token.empty()) {
      ASSERT_TRUE(token.has_value()) << token.error().text();
      EXPECT_EQ(*token, c.token);
      continue;
    }
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().text(), c.error);
    EXPECT_EQ(token.error().kind(), c.kind);
    EXPECT_FALSE(conn.closed());  // the caller closes the stream
  }
}

TEST_F(AuthTest, LoginSendsInitThenReply) {
  RecordingConn conn({kInitOK, Answer("200 OK", "", "Set-Cookie: webvpn=T\r\n")});
  net::BufferedReader reader(conn);
  ASSERT_TRUE(cstpAuth(conn, reader, kID, "gw.example", "ann", "p&w").has_value());
  const auto writes = conn.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(writes[0].starts_with("POST / HTTP/1.1\r\nHost: gw.example\r\n"));
  EXPECT_TRUE(writes[0].ends_with("\r\n\r\n" + initDocument("gw.example")));
  EXPECT_TRUE(writes[1].starts_with("POST /auth HTTP/1.1\r\nHost: gw.example\r\n"));
  EXPECT_TRUE(writes[1].ends_with("\r\n\r\n" + authReply("gw.example", "ann", "p&w")));
}

TEST_F(AuthTest, Documents) {
  EXPECT_EQ(initDocument("gw.example"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config-auth client=\"vpn\" type=\"init\" "
            "aggregate-auth-version=\"2\"><version who=\"vpn\">5.1.16.194</version><device-id>win"
            "</device-id><group-access>https://gw.example</group-access></config-auth>");
  EXPECT_EQ(authReply("gw.example", "a<b", "&<\"'>"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config-auth client=\"vpn\" "
            "type=\"auth-reply\" aggregate-auth-version=\"2\"><version who=\"vpn\">5.1.16.194"
            "</version><device-id>win</device-id><group-access>https://gw.example</group-access>"
            "<auth><username>a&lt;b</username><password>&amp;&lt;&quot;&apos;&gt;</password>"
            "</auth></config-auth>");
}

TEST_F(AuthTest, XmlEscapeReplacesEachCharacterOnce) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"&amp;", "&amp;amp;"},
      {"a&b<c\"d'e>", "a&amp;b&lt;c&quot;d&apos;e&gt;"},
      {"", ""},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.in), c.out) << c.in;
}

TEST_F(AuthTest, ErrorMessages) {
  const struct {
    std::string body, message;
  } cases[] = {
      {"<error id=\"auth\">\n Login failed\t</error>", "Login failed"},
      {"<a><error>first</error><error>second</error></a>", "first"},
      {"<error>", ""},
      {"<error no close", ""},
      {"no element", ""},
      {"<error></error>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(authErrorMessage(c.body), c.message) << c.body;
  EXPECT_TRUE(isCredentialRejection("LOGIN FAILED"));
  EXPECT_TRUE(isCredentialRejection("login failed"));
  EXPECT_FALSE(isCredentialRejection("login failed."));
  EXPECT_FALSE(isCredentialRejection("Account expired"));
}

TEST_F(AuthTest, ErrorValues) {
  const core::Error rejected = LoginRejectedError("Login Failed");
  EXPECT_TRUE(rejected.Is(core::ErrorKind::kLoginRejected));
  EXPECT_EQ(rejected.text(), "Login Failed");
  EXPECT_EQ(GatewayKeyMismatchError().text(),
            "server did not accept this app version (gateway key mismatch) — please update the app");
  EXPECT_EQ(&GatewayKeyMismatchError(), &GatewayKeyMismatchError());
}

TEST_F(AuthTest, GeneratedKeysArePublicP256Keys) {
  const std::string a = genP256SPKI();
  const std::string b = genP256SPKI();
  EXPECT_NE(a, b);
  for (const std::string& k : {a, b}) {
    std::vector<unsigned char> der(k.size());
    const int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(k.data()),
                                  static_cast<int>(k.size()));
    ASSERT_GT(n, 0);
    // EVP_DecodeBlock counts the padding as zero bytes; d2i reads only what the DER says.
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, n);
    ASSERT_NE(key, nullptr);
    char group[64] = {};
    EXPECT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
    EVP_PKEY_free(key);
  }
}

TEST_F(AuthTest, StrapKeysAreGeneratedOnceUnlessReplaced) {
  {
    SCOPED_TRACE("the first get generates the pair that later gets return");
    StrapKeyHolder h;
    const StrapKeyPair first = h.Get();
    EXPECT_FALSE(first.pubkey.empty());
    EXPECT_FALSE(first.dhPubkey.empty());
    EXPECT_NE(first.pubkey, first.dhPubkey);
    EXPECT_EQ(h.Get(), first);
    h.Replace({"x", "y"});
    EXPECT_EQ(h.Get(), (StrapKeyPair{"x", "y"}));
  }
  {
    SCOPED_TRACE("a pair put in place before the first get is never generated over");
    StrapKeyHolder h;
    h.Replace({"x", "y"});
    h.Replace({"z", "w"});
    EXPECT_EQ(h.Get(), (StrapKeyPair{"z", "w"}));
  }
  {
    SCOPED_TRACE("racing first calls agree");
    StrapKeyHolder h;
    std::vector<StrapKeyPair> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = h.Get(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  }
}

TEST_F(AuthTest, OnlyABase64P256PublicKeyIsAnIdentityKey) {
  // Another curve's key, and a P-256 key's DER with a byte more, from the same tools.
  const auto spki = [](const char* curve) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    std::string out(der, der + len);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return out;
  };
  const auto b64 = [](const std::string& der) {
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(der.data()),
                               static_cast<int>(der.size())));
    return out;
  };
  const std::string good = genP256SPKI();
  const struct {
    const char* name;
    std::string text;
    bool want;
  } cases[] = {
      {"a generated key", good, true},
      {"an empty text", "", false},
      {"a line break after it", good + "\r\nX-Injected: 1", false},
      {"white space inside", good.substr(0, 8) + " " + good.substr(9), false},
      {"padding missing", good.substr(0, good.size() - 1), false},
      {"not base64", "PUB", false},
      {"base64 of a P-384 key", b64(spki("P-384")), false},
      {"base64 of a P-256 key with a byte after its DER", b64(spki("P-256") + "x"), false},
      {"base64 of text", b64("hello, gateway"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isP256SPKI(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace hushway::engine
