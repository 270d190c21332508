/*
 * Runs ReadHttpResponse over canned byte strings, served by a RecordingConn through a
 * BufferedReader, and compares the parsed fields or the exact error text. The well-formed answers
 * sit in one table that two tests share, delivered whole in one and byte by byte in the other.
 * Both put kNext behind the answer and read again with the same reader, so a body read too short
 * or too far spoils the second answer. The other tests build their own streams for endings, header
 * lookup, refusals and limits.
 */
#include "engine/net/http_response.h"

#include <gtest/gtest.h>

#include "tests/support/recording_conn.h"

namespace hushway::net {
namespace {

using testing::RecordingConn;

// What follows the response on the stream, to show where the reader stands afterwards.
constexpr std::string_view kNext = "HTTP/1.1 204 No Content\r\n\r\n";

struct Case {
  const char* name;
  std::string bytes;
  int code;
  std::string status;
  std::string body;
  // Even where this is true kNext must still parse: the flag reports what the peer announced and
  // does not make the reader swallow more.
  bool streamEnds;
};

std::vector<Case> GoodCases() {
  // 4464 bytes over the 65536 kept, so the drop path has to run before the reader can reach kNext.
  const std::string big(70000, 'x');
  // In the chunked case over the cap, 0x8000 + 0x9000 is 69632 bytes: the first chunk is kept
  // whole, and the last 4096 bytes of the second are dropped. The 204 case announces 9 bytes that
  // never come; a reader that believed it would eat the start of kNext. Believing the length of
  // 100 instead of the chunks would run past kNext into the end of the stream.
  return {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "200 OK",
       "hello", false},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, "200", "", false},
      {"bare line feeds", "HTTP/1.1 404 Not Found\nContent-Length: 2\n\nno", 404,
       "404 Not Found", "no", false},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=v\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n",
       200, "200 OK", "hello world", false},
      {"chunked upper-case hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
       "A\r\n0123456789\r\n0\r\n\r\n", 200, "200 OK", "0123456789", false},
      {"transfer encoding wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n", 200, "200 OK", "ok", false},
      {"body over the cap by length",
       "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + big, 200, "200 OK",
       std::string(kMaxBodyBytes, 'x'), false},
      {"body over the cap chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" "8000\r\n" + big.substr(0, 0x8000) +
           "\r\n" "9000\r\n" + big.substr(0, 0x9000) + "\r\n0\r\n\r\n",
       200, "200 OK", std::string(kMaxBodyBytes, 'x'), false},
      {"no content on 204", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204,
       "204 No Content", "", false},
      {"no content on 304", "HTTP/1.1 304 Not Modified\r\n\r\n", 304, "304 Not Modified", "",
       false},
      {"connection close", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n"
       "Connection: Keep-Alive, CLOSE\r\n\r\nabc", 404, "404 Not Found", "abc", true},
      {"http 1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na", 200,
       "200 OK", "a", true},
      {"http 1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"
       "Content-Length: 1\r\n\r\na", 200, "200 OK", "a", false},
      {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n"
       "\r\nab", 200, "200 OK", "ab", false},
  };
}

TEST(HttpResponse, ReadsBodyAndStopsAtTheNextResponse) {
  for (const auto& c : GoodCases()) {
    SCOPED_TRACE(c.name);
    RecordingConn conn({c.bytes + std::string(kNext)});
    BufferedReader reader(conn);
    auto r = ReadHttpResponse(reader);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->statusCode, c.code);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->streamEnds, c.streamEnds);
    auto next = ReadHttpResponse(reader);
    ASSERT_TRUE(next.has_value()) << next.error().text();
    EXPECT_EQ(next->statusCode, 204);
  }
}

TEST(HttpResponse, SameResultWhenBytesArriveOneAtATime) {
  for (const auto& c : GoodCases()) {
    SCOPED_TRACE(c.name);
    if (c.bytes.size() > 2000) continue;  // one Read per byte; the large cases add nothing
    std::vector<std::string> pieces;
    // One string per byte puts a read boundary between CR and LF, inside header names and within
    // chunk data.
    for (char ch : c.bytes + std::string(kNext)) pieces.emplace_back(1, ch);
    RecordingConn conn(pieces);
    BufferedReader reader(conn);
    auto r = ReadHttpResponse(reader);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(ReadHttpResponse(reader)->statusCode, 204);
  }
}

TEST(HttpResponse, BodyWithoutFramingRunsToTheEndOfTheStream) {
  // Neither a length nor chunked coding is given, so only the end of the stream closes the body;
  // the second piece shows that reading goes on past the first.
  RecordingConn conn({"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>", "bye</p>"});
  BufferedReader reader(conn);
  auto r = ReadHttpResponse(reader);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "<p>bye</p>");
  EXPECT_TRUE(r->streamEnds);
}

TEST(HttpResponse, KeepsRepeatedHeadersAndFindsNamesInAnyCase) {
  RecordingConn conn({"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: webvpn=t\r\n"
                      "X-Folded: one\r\n two\r\nContent-Length:0\r\n\r\n"});
  BufferedReader reader(conn);
  auto r = ReadHttpResponse(reader);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->HeaderValues("SET-COOKIE"), (std::vector<std::string>{"a=1", "webvpn=t"}));
  EXPECT_EQ(r->Header("Set-Cookie"), "a=1");
  // The line that starts with a space continues X-Folded and is joined to its value with a single
  // space.
  EXPECT_EQ(r->Header("x-folded"), "one two");
  EXPECT_EQ(r->Header("Absent"), "");
  // Both cookies, X-Folded and Content-Length: the folded line adds no entry of its own.
  EXPECT_EQ(r->headers.size(), 4u);
}

TEST(HttpResponse, RefusesMalformedAnswers) {
  // The text tells where a stream was cut: "EOF" while still in the head, "unexpected EOF" once a
  // body or chunk still owes bytes. In the chunk without a line end, size 1 takes the `a`, and `b`
  // stands where the CRLF should.
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", "http: malformed status line"},
      {"no space", "HTTP/1.1\r\n\r\n", "http: malformed status line"},
      {"short code", "HTTP/1.1 20 OK\r\n\r\n", "http: malformed status code"},
      {"long code", "HTTP/1.1 2000 OK\r\n\r\n", "http: malformed status code"},
      {"header without colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", "http: malformed header line"},
      {"fold before any header", "HTTP/1.1 200 OK\r\n folded\r\n\r\n",
       "http: malformed header line"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "http: bad Content-Length"},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "http: bad Content-Length"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "http: bad chunk size"},
      {"chunk without line end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n",
       "http: chunk not ended by CRLF"},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "unexpected EOF"},
      {"cut in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "unexpected EOF"},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le", "EOF"},
      {"nothing at all", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConn conn({c.bytes});
    BufferedReader reader(conn);
    auto r = ReadHttpResponse(reader);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(HttpResponse, RefusesAHeadWithTooManyLines) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  // `<=` gives 257 lines, one over the limit, and the blank line added below completes the head,
  // so the count alone can be the reason for refusal.
  for (std::size_t i = 0; i <= kMaxHeaderLines; ++i) head += "X-A: b\r\n";
  RecordingConn conn({head + "\r\n"});
  BufferedReader reader(conn);
  auto r = ReadHttpResponse(reader);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "http: too many header lines");
}

TEST(HttpResponse, AStreamThatEndsWhileTheRestIsDroppedIsMarked) {
  // Of 70000 announced bytes 66000 arrive: 65536 are kept, 464 dropped, and the stream ends 4000
  // short. The kept part is complete, so this succeeds with streamEnds set, unlike a cut before
  // the cap, which is an error.
  RecordingConn conn({"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" +
                      std::string(66000, 'y')});
  BufferedReader reader(conn);
  auto r = ReadHttpResponse(reader);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body.size(), kMaxBodyBytes);
  EXPECT_TRUE(r->streamEnds);
}

TEST(HttpResponse, HeaderTokens) {
  EXPECT_TRUE(HeaderHasToken("close", "close"));
  EXPECT_TRUE(HeaderHasToken("keep-alive,  Close ", "close"));
  // Whole tokens are compared, so a longer word that begins with the token does not count.
  EXPECT_FALSE(HeaderHasToken("closed", "close"));
  EXPECT_FALSE(HeaderHasToken("", "close"));
}

}  // namespace
}  // namespace hushway::net
