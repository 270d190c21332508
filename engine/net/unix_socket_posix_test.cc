// Unix stream sockets on a temporary path: the control channel's transport on Linux.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/net/buffered_reader.h"
#include "engine/net/unix_socket.h"

namespace hushway::net {
namespace {

using namespace std::chrono_literals;

std::string TempSocketPath() {
  static std::atomic<int> n{0};
  return (std::filesystem::temp_directory_path() /
          ("hw-unix-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".sock"))
      .string();
}

struct Pair {
  std::unique_ptr<UnixListener> listener;
  std::unique_ptr<Conn> client, server;
};

Pair Connected() {
  Pair p;
  auto l = UnixListener::Listen(TempSocketPath());
  EXPECT_TRUE(l) << l.error().text();
  p.listener = std::move(*l);
  auto c = DialUnix(p.listener->path(), 2s);
  EXPECT_TRUE(c) << c.error().text();
  p.client = std::move(*c);
  auto s = p.listener->Accept();
  EXPECT_TRUE(s) << s.error().text();
  p.server = std::move(*s);
  return p;
}

TEST(UnixSocket, CarriesLinesBothWaysAndPeerCloseIsEndOfStream) {
  Pair p = Connected();
  ASSERT_TRUE(WriteString(*p.client, "{\"id\":1}\n"));
  ASSERT_TRUE(WriteString(*p.server, "{\"id\":0}\n"));
  BufferedReader from_client(*p.server), from_server(*p.client);
  EXPECT_EQ(from_client.ReadLine().value_or(""), "{\"id\":1}\n");
  EXPECT_EQ(from_server.ReadLine().value_or(""), "{\"id\":0}\n");
  p.client->Close();
  auto end = from_client.ReadLine();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(core::ErrorKind::kEndOfStream)) << end.error().text();
}

TEST(UnixSocket, CloseAndDeadlinesWakeBlockedCalls) {
  Pair p = Connected();
  std::uint8_t buf[8];
  p.server->SetReadDeadline(After(30ms));
  auto timed_out = p.server->Read(buf);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(core::ErrorKind::kTimeout));

  p.server->SetReadDeadline(kNoDeadline);
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    p.server->Close();
    p.listener->Close();
  });
  auto closed = p.server->Read(buf);
  auto accept = p.listener->Accept();
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(core::ErrorKind::kClosed)) << closed.error().text();
  ASSERT_FALSE(accept);
  EXPECT_TRUE(accept.error().Is(core::ErrorKind::kClosed)) << accept.error().text();
}

TEST(UnixSocket, ListenerRemovesItsFileWhenClosed) {
  const std::string path = TempSocketPath();
  {
    auto l = UnixListener::Listen(path);
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  auto gone = DialUnix(path, 1s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "dial unix " + path + ": No such file or directory");
}

// A second listener took the path over (the first's file removed, its own made there): the
// first, closing, leaves the second's socket alone.
TEST(UnixSocket, AListenerRemovesOnlyTheFileItMade) {
  const std::string path = TempSocketPath();
  auto first = UnixListener::Listen(path);
  ASSERT_TRUE(first) << first.error().text();
  std::filesystem::remove(path);
  auto second = UnixListener::Listen(path);
  ASSERT_TRUE(second) << second.error().text();
  (*first)->Close();
  first->reset();
  EXPECT_TRUE(std::filesystem::exists(path));
  auto c = DialUnix(path, 2s);
  EXPECT_TRUE(c) << c.error().text();
  (*second)->Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(UnixSocket, BadPathsFailWithTheirReason) {
  const std::string taken = TempSocketPath();
  auto holder = UnixListener::Listen(taken);
  ASSERT_TRUE(holder);
  const std::string too_long = "/tmp/" + std::string(120, 'x');
  struct Case {
    const char* name;
    std::string path;
    bool listen;  // else dial
    std::string want;
  };
  const Case cases[] = {
      {"in use", taken, true, "listen unix " + taken + ": Address already in use"},
      {"too long to listen", too_long, true,
       "listen unix " + too_long + ": path longer than 107 bytes"},
      {"too long to dial", too_long, false,
       "dial unix " + too_long + ": path longer than 107 bytes"},
      {"empty", "", false, "dial unix: invalid socket path"},
      {"abstract", std::string("\0abc", 4), true, "listen unix: invalid socket path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Error err =
        c.listen ? UnixListener::Listen(c.path).error() : DialUnix(c.path, 1s).error();
    EXPECT_EQ(err.text(), c.want);
  }
}

}  // namespace
}  // namespace hushway::net
