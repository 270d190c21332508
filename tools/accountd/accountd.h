// The development account service: HTTPS with the paths the app uses below "/api" (pow.php,
// app_login.php, account.php, app_logout.php, servers.php), single-use expiring challenges,
// bearer tokens, every error code the sign-in page handles, and faults switched at run time
// (slow, unavailable, rate_limited, locked). For tests and the demo; it never ships.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/stop_signal.h"
#include "core/wait_group.h"
#include "engine/net/tcp_conn.h"
#include "tools/accountd/accounts.h"
#include "tools/gateway/control.h"
#include "tools/gateway/http.h"
#include "tools/gateway/tls_server.h"

namespace hushway::accountd {

struct Options {
  std::string listen = "127.0.0.1:8444";
  std::string certFile;
  std::string keyFile;
  std::map<std::string, Account> accounts;
  std::string serversFile;  // served as it is, read anew for every request
  std::int64_t powBits = 16;
  std::string control;  // control socket path; empty: none
  core::Clock* clock = &core::SystemClock();  // challenge ages; must outlive the service
  core::Duration powLifetime = std::chrono::minutes(2);
  core::Duration slowDelay = std::chrono::seconds(10);  // longer than the app's time-outs
};

class AccountService {
 public:
  static core::Result<std::unique_ptr<AccountService>> Start(Options options);
  ~AccountService();

  std::string Address() const;  // with the port it got
  void Shutdown();              // closes every stream and waits for them
  // One control command: slow, unavailable, rate_limited, locked, normal.
  std::string Command(std::string_view word);

 private:
  AccountService(Options options, std::unique_ptr<gateway::TlsServerContext> tls,
                 std::unique_ptr<net::TcpListener> listener);
  void AcceptLoop();
  void Serve(std::unique_ptr<net::Conn> tcp);
  gateway::HttpReply Handle(const gateway::HttpRequest& req);
  gateway::HttpReply Pow(std::string_view query);
  gateway::HttpReply Login(const gateway::HttpRequest& req);
  gateway::HttpReply AccountInfo(const gateway::HttpRequest& req);
  gateway::HttpReply Logout(const gateway::HttpRequest& req);
  gateway::HttpReply Servers();

  const Options options_;
  const std::unique_ptr<gateway::TlsServerContext> tls_;
  const std::unique_ptr<net::TcpListener> listener_;
  std::unique_ptr<gateway::ControlServer> control_;
  ChallengeBook challenges_;
  TokenBook tokens_;
  core::StopSignal stopping_;
  core::WaitGroup wg_;

  std::atomic<bool> slow_{false};
  std::atomic<bool> unavailable_{false};
  std::atomic<bool> rateLimited_{false};
  std::atomic<bool> locked_{false};

  std::mutex mu_;
  std::set<std::shared_ptr<net::Conn>> streams_;  // guarded by mu_
  bool shutdown_ = false;                         // guarded by mu_
};

// "a=1&b=x+y%21" -> {a: "1", b: "x y!"}; a later repeat of a key wins.
std::map<std::string, std::string> ParseForm(std::string_view text);

}  // namespace hushway::accountd
