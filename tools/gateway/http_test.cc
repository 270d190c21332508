/*
 * Feeds scripted bytes through the request reader and compares formatted answers byte for byte.
 */
#include "tools/gateway/http.h"

#include <gtest/gtest.h>

#include "tests/support/recording_conn.h"

namespace hushway::gateway {
namespace {

TEST(GatewayHttp, ReadsRequestsOneAfterAnother) {
  // The second request follows "abc" without a gap, so it parses only if the first read stopped
  // after its three body bytes. Its two Cookie headers check that the search goes on past the
  // first one.
  testing::RecordingConn conn({"POST /auth HTTP/1.1\r\nHost: gw\r\nCookie: webvpn=T; sessionid=K\r\n"
                               "Content-Length: 3\r\n\r\nabcGET /profile HTTP/1.1\r\n"
                               "Cookie: a=1\r\nCookie: webvpn=U\r\n\r\n"});
  net::BufferedReader reader(conn);
  auto first = ReadHttpRequest(reader);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->method, "POST");
  EXPECT_EQ(first->target, "/auth");
  EXPECT_EQ(first->body, "abc");
  EXPECT_EQ(first->Cookie("webvpn"), "T");
  EXPECT_EQ(first->Cookie("sessionid"), "K");
  auto second = ReadHttpRequest(reader);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->target, "/profile");
  EXPECT_EQ(second->Cookie("webvpn"), "U");
  EXPECT_EQ(second->Cookie("sessionid"), "");
  // With the input used up, a further read is an error and not an empty request.
  EXPECT_FALSE(ReadHttpRequest(reader).has_value());
}

TEST(GatewayHttp, RefusesBrokenRequests) {
  // In turn: no spaces in the request line, a header without a colon, a length that is no number,
  // and 999999, which is above the 65536 limit.
  for (const std::string bad : {"NONSENSE\r\n\r\n", "GET / HTTP/1.1\r\nno colon\r\n\r\n",
                                "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
                                "POST / HTTP/1.1\r\nContent-Length: 999999\r\n\r\n"}) {
    testing::RecordingConn conn({bad});
    net::BufferedReader reader(conn);
    EXPECT_FALSE(ReadHttpRequest(reader).has_value()) << bad;
  }
}

TEST(GatewayHttp, FormatsAnswers) {
  HttpReply r;
  // Headers are a list of pairs, so a repeated name is kept and stays in order.
  r.headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  r.body = "hi";
  EXPECT_EQ(r.Format(), "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
                        "Content-Length: 2\r\n\r\nhi");
  const std::string page = NotFoundPage(true).Format();
  EXPECT_TRUE(page.starts_with("HTTP/1.1 404 Not Found\r\nContent-Type: text/html"));
  EXPECT_NE(page.find("Connection: close\r\n"), std::string::npos);
}

}  // namespace
}  // namespace hushway::gateway
