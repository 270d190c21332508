#include "platform/linux/desktop/curl_http_client.h"

#include <charconv>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/net/buffered_reader.h"
#include "engine/net/http_response.h"
#include "tests/support/tls_peer.h"

namespace hushway::platform {
namespace {

using testsupport::ScopedTrust;
using testsupport::TestCA;
using testsupport::TlsServerOptions;
using testsupport::TlsTestServer;

// What the server saw of one request: the head's lines and the body.
struct Seen {
  std::vector<std::string> head;
  std::string body;

  bool HasLine(const std::string& line) const {
    return std::find(head.begin(), head.end(), line) != head.end();
  }
  bool HasHeader(std::string_view name) const {
    return std::any_of(head.begin(), head.end(), [&](const std::string& l) {
      return l.size() > name.size() && net::EqualFold(l.substr(0, name.size()), name) &&
             l[name.size()] == ':';
    });
  }
};

// An HTTPS server on loopback that records each request and answers with `answer`.
class Server {
 public:
  explicit Server(std::string answer) : answer_(std::move(answer)) {
    TlsServerOptions o;
    o.identity = ca_.Issue({"127.0.0.1"});
    server_ = TlsTestServer::Start(std::move(o), [this](net::TlsConn& conn) { Serve(conn); });
  }
  std::string URL(std::string_view path) const { return "https://" + server_->Address() + std::string(path); }
  const TestCA& CA() const { return ca_; }
  Seen Last() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve(net::TlsConn& conn) {
    net::BufferedReader reader(conn);
    Seen seen;
    std::size_t length = 0;
    while (true) {
      auto line = reader.ReadLine();
      if (!line) return;
      std::string text(net::TrimSpace(*line));
      if (text.empty()) break;
      if (net::EqualFold(text.substr(0, 15), "content-length:")) {
        const std::string_view v = net::TrimSpace(std::string_view(text).substr(15));
        std::from_chars(v.data(), v.data() + v.size(), length);
      }
      seen.head.push_back(std::move(text));
    }
    seen.body.resize(length);
    if (length > 0 &&
        !reader.ReadFull({reinterpret_cast<std::uint8_t*>(seen.body.data()), length})) {
      return;
    }
    {
      std::lock_guard lock(mu_);
      seen_ = seen;
    }
    if (answer_.empty()) {  // a silent server: hold the stream until the client gives up
      std::uint8_t b;
      (void)conn.Read({&b, 1});
      return;
    }
    (void)net::WriteString(conn, answer_);
  }

  TestCA ca_;
  std::string answer_;
  std::unique_ptr<TlsTestServer> server_;
  std::mutex mu_;
  Seen seen_;  // guarded by mu_
};

app::HttpRequest Get(std::string url, std::size_t limit = 65536) {
  app::HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  r.timeout = std::chrono::seconds(5);
  r.bodyLimit = limit;
  return r;
}

TEST(CurlHttpClient, SendsTheRequestAsGivenAndReturnsAnyStatus) {
  Server server(
      "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 12\r\n\r\n{\"ok\":false}");
  ScopedTrust trust(server.CA());
  CurlHttpClient client;
  app::HttpRequest req = Get(server.URL("/api/account.php?a=b+c"));
  req.headers = {{"Authorization", "Bearer t"}, {"X-App-Token", "t"}};
  auto reply = client.Exchange(req);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->status, 429);
  EXPECT_EQ(reply->StatusText(), "429 Too Many Requests");
  EXPECT_EQ(reply->body, "{\"ok\":false}");
  EXPECT_FALSE(reply->bodyTooLarge);
  const Seen seen = server.Last();
  ASSERT_FALSE(seen.head.empty());
  EXPECT_EQ(seen.head[0], "GET /api/account.php?a=b+c HTTP/1.1");
  EXPECT_TRUE(seen.HasLine("Authorization: Bearer t"));
  EXPECT_TRUE(seen.HasLine("X-App-Token: t"));
  EXPECT_FALSE(seen.HasHeader("User-Agent"));
}

TEST(CurlHttpClient, PostsTheBodyWithOnlyTheGivenContentType) {
  Server server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  ScopedTrust trust(server.CA());
  CurlHttpClient client;
  app::HttpRequest form = Get(server.URL("/api/app_login.php"));
  form.method = "POST";
  form.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  form.body = "a=1&b=2";
  ASSERT_TRUE(client.Exchange(form).has_value());
  Seen seen = server.Last();
  EXPECT_EQ(seen.head[0], "POST /api/app_login.php HTTP/1.1");
  EXPECT_TRUE(seen.HasLine("Content-Type: application/x-www-form-urlencoded"));
  EXPECT_EQ(seen.body, "a=1&b=2");

  app::HttpRequest bare = Get(server.URL("/api/app_logout.php"), 0);
  bare.method = "POST";
  auto reply = client.Exchange(bare);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  seen = server.Last();
  EXPECT_EQ(seen.head[0], "POST /api/app_logout.php HTTP/1.1");
  EXPECT_FALSE(seen.HasHeader("Content-Type"));
  EXPECT_TRUE(seen.HasLine("Content-Length: 0"));
}

TEST(CurlHttpClient, KeepsOnlyTheBodyLimitAndSaysSo) {
  const std::string big(100000, 'x');
  Server server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + big);
  ScopedTrust trust(server.CA());
  CurlHttpClient client;
  auto reply = client.Exchange(Get(server.URL("/api/servers.php"), 65536));
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_TRUE(reply->bodyTooLarge);
  EXPECT_EQ(reply->body, big.substr(0, 65536));
}

TEST(CurlHttpClient, FailuresNameTheRequestAndTheCause) {
  Server silent("");
  ScopedTrust trust(silent.CA());
  CurlHttpClient client;
  app::HttpRequest req = Get(silent.URL("/api/pow.php"));
  req.timeout = std::chrono::milliseconds(300);
  auto late = client.Exchange(req);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(core::ErrorKind::kTimeout)) << late.error().text();
  EXPECT_TRUE(late.error().text().starts_with("GET \"" + silent.URL("/api/pow.php") + "\": "))
      << late.error().text();

  auto gone = *net::TcpListener::Listen("127.0.0.1:0");
  const std::string closed = "https://" + gone->LocalAddr().ToString() + "/api/pow.php";
  gone.reset();
  auto refused = client.Exchange(Get(closed));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("GET \"" + closed + "\": "));
}

TEST(CurlHttpClient, RefusesAServerOutsideTheTrustedRoots) {
  Server server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  TestCA other("Other CA");
  ScopedTrust trust(other);
  CurlHttpClient client;
  auto reply = client.Exchange(Get(server.URL("/api/pow.php")));
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().text().find("certificate"), std::string::npos) << reply.error().text();
}

}  // namespace
}  // namespace hushway::platform
