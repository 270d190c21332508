// WinHTTP against a plain-HTTP server on loopback (the roots of the test CA are not Wine's).
#include "platform/windows/winhttp_client.h"

#include <charconv>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/net/buffered_reader.h"
#include "engine/net/http_response.h"
#include "engine/net/tcp_conn.h"

namespace hushway::platform {
namespace {

// Answers one request per connection with `answer` ("" holds the connection silent) and
// keeps the last request's head lines and body.
class Server {
 public:
  // Port 0 lets the system pick a free port, which URL reads back from the listener. The thread
  // starts in the body, not in the initializer list, because Loop uses members declared after
  // thread_.
  explicit Server(std::string answer) : answer_(std::move(answer)) {
    listener_ = *net::TcpListener::Listen("127.0.0.1:0");
    thread_ = std::thread([this] { Loop(); });
  }
  ~Server() {
    // Closing the listener ends Accept and so Loop. The current connection is closed too, or join
    // could wait for a silent read until its 10 s deadline.
    listener_->Close();
    {
      std::lock_guard lock(mu_);
      if (current_) current_->Close();  // wakes a silent server's read
    }
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://" + listener_->LocalAddr().ToString() + std::string(path);
  }
  std::vector<std::string> Head() {
    std::lock_guard lock(mu_);
    return head_;
  }
  std::string Body() {
    std::lock_guard lock(mu_);
    return body_;
  }

 private:
  void Loop() {
    while (true) {
      auto accepted = listener_->Accept();
      if (!accepted) return;
      // Shared, so that the destructor can close the connection from its own thread while Loop is
      // reading from it.
      std::shared_ptr<net::Conn> conn(std::move(*accepted));
      {
        std::lock_guard lock(mu_);
        current_ = conn;
      }
      conn->SetReadDeadline(net::After(std::chrono::seconds(10)));
      net::BufferedReader reader(*conn);
      std::vector<std::string> head;
      std::size_t length = 0;
      while (true) {
        auto line = reader.ReadLine();
        if (!line) break;
        std::string text(net::TrimSpace(*line));
        if (text.empty()) break;
        // The name with its colon is 15 characters, and a shorter line just compares unequal.
        // "Content-Length: 7" leaves "7" after trimming, so length becomes 7; without the header
        // it stays 0 and no body is read.
        if (net::EqualFold(text.substr(0, 15), "content-length:")) {
          const std::string_view v = net::TrimSpace(std::string_view(text).substr(15));
          std::from_chars(v.data(), v.data() + v.size(), length);
        }
        head.push_back(std::move(text));
      }
      std::string body(length, '\0');
      if (length > 0) (void)reader.ReadFull({reinterpret_cast<std::uint8_t*>(body.data()), length});
      {
        // Stored before the answer goes out, so a test that has its reply can count on Head and
        // Body being filled in.
        std::lock_guard lock(mu_);
        head_ = head;
        body_ = body;
      }
      if (answer_.empty()) {
        std::uint8_t b;
        (void)conn->Read({&b, 1});  // until the client gives up, the deadline or the end
      } else {
        (void)net::WriteString(*conn, answer_);
      }
      conn->Close();
    }
  }

  std::string answer_;
  std::unique_ptr<net::TcpListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> head_;  // guarded by mu_
  std::string body_;               // guarded by mu_
  std::shared_ptr<net::Conn> current_;  // guarded by mu_
};

app::HttpRequest Request(std::string method, std::string url) {
  app::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = std::chrono::seconds(5);
  r.bodyLimit = 65536;
  return r;
}

// Compares whole lines, case included, so a match also confirms the "Name: value" form that Run
// builds.
bool HasLine(const std::vector<std::string>& head, const std::string& line) {
  return std::find(head.begin(), head.end(), line) != head.end();
}

TEST(WinHttpClient, SendsTheRequestAsGivenAndReturnsAnyStatus) {
  Server server("HTTP/1.1 429 Too Many Requests\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
                "{\"ok\":false}");
  WinHttpClient client;
  // The query must arrive joined to the path, though Run takes the two apart, and a 429 must come
  // back as a reply, not as an error.
  app::HttpRequest req = Request("POST", server.URL("/api/app_login.php?x=1"));
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-App-Token", "t"}};
  req.body = "a=1&b=2";
  auto reply = client.Exchange(req);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->StatusText(), "429 Too Many Requests");
  EXPECT_EQ(reply->body, "{\"ok\":false}");
  const auto head = server.Head();
  ASSERT_FALSE(head.empty());
  EXPECT_EQ(head[0], "POST /api/app_login.php?x=1 HTTP/1.1");
  EXPECT_TRUE(HasLine(head, "Content-Type: application/x-www-form-urlencoded"));
  EXPECT_TRUE(HasLine(head, "X-App-Token: t"));
  EXPECT_EQ(server.Body(), "a=1&b=2");
}

TEST(WinHttpClient, KeepsOnlyTheBodyLimit) {
  // Larger than the 65536 that Request allows, so the client must cut the body and raise the flag,
  // yet still report success.
  const std::string big(100000, 'x');
  Server server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + big);
  WinHttpClient client;
  auto reply = client.Exchange(Request("GET", server.URL("/api/servers.php")));
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->bodyTooLarge);
  EXPECT_EQ(reply->body, big.substr(0, 65536));
}

TEST(WinHttpClient, ASilentServerRunsIntoTheTimeOut) {
  Server server("");
  WinHttpClient client;
  app::HttpRequest req = Request("GET", server.URL("/api/pow.php"));
  // Far below the server's 10 s hold, so the 5 s bound below tells the client's own time-out from
  // the server's and still leaves room for a slow machine.
  req.timeout = std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  auto reply = client.Exchange(req);
  // The server holds the stream for 10 s; the answer must not wait for that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().Is(core::ErrorKind::kTimeout)) << reply.error().text();
  // The wait in Exchange and a WinHTTP time-out on its thread fall due at nearly the same moment,
  // so either may supply the error. Both texts begin with the method and the quoted URL, and only
  // that shared start is checked.
  EXPECT_TRUE(reply.error().text().starts_with("GET \"" + server.URL("/api/pow.php") + "\": "));
}

}  // namespace
}  // namespace hushway::platform
