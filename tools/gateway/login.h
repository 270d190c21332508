// The login side of the gateway: the users file, the knock check, the two XML documents, and
// the session tokens that the tunnel request and later resumptions present.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/ip.h"

namespace hushway::gateway {

// One account of the users file. A non-empty `error` is the text the gateway answers instead
// of a session when the password is right (an expired account, say).
struct User {
  std::string password;
  std::string error;
};

// Reads a users file: one "user:password[:error text]" per line; blank lines and lines that
// start with '#' are skipped. A password cannot contain ':'.
core::Result<std::map<std::string, User>> LoadUsers(const std::string& path);
core::Result<std::map<std::string, User>> ParseUsers(std::string_view text);

// True when `knock` (the "sessionid" cookie) is the value for the current or the previous
// time step of `key`.
bool KnockAccepted(std::string_view knock, std::string_view key, std::int64_t stepSeconds,
                   std::int64_t unixNow);
std::int64_t UnixNow();

std::string AuthRequestDocument();
std::string AuthErrorDocument(std::string_view message);
std::string AuthCompleteDocument();

struct Credentials {
  std::string user;
  std::string password;
};
// Username and password of an auth-reply document, unescaped; none when either is missing.
std::optional<Credentials> ParseAuthReply(std::string_view body);

// Addresses of the pool go to sessions in turn; the pool's first host address is the
// gateway's own.
class AddressPool {
 public:
  explicit AddressPool(core::IPNet net) : net_(net) {}
  const core::IPNet& net() const { return net_; }
  core::IPAddr Gateway() const { return At(1); }
  // The address of host number `n` in the pool (IPv4 pools only).
  core::IPAddr At(std::uint32_t n) const;
  std::uint32_t Size() const;  // usable client addresses

 private:
  core::IPNet net_;
};

// Session tokens. A token stays valid while a tunnel uses it and for `resumeWindow` after its
// last tunnel ended (or after login), so a client can come back with it.
class SessionStore {
 public:
  SessionStore(AddressPool pool, core::Duration resumeWindow)
      : pool_(pool), window_(resumeWindow) {}

  std::string Create(const std::string& user);
  bool Valid(const std::string& token);
  // Starts a tunnel on the token: its address (the same one on every resumption), or none
  // when the token is not valid or the pool is used up.
  std::optional<core::IPAddr> BeginTunnel(const std::string& token);
  void EndTunnel(const std::string& token);
  // Moves every session that has an address to another free one, taken by its next tunnel:
  // how a gateway that renumbers its clients looks to them.
  void Renumber();

 private:
  struct Session {
    std::string user;
    std::optional<std::uint32_t> host;  // index into the pool once a tunnel ran
    int tunnels = 0;
    core::TimePoint expires;
  };
  bool Live(const Session& s, core::TimePoint now) const {
    return s.tunnels > 0 || now < s.expires;
  }
  void Purge(core::TimePoint now);  // needs mu_
  // A pool host no session holds; none when the pool is used up.
  std::optional<std::uint32_t> FreeHost() const;  // needs mu_

  const AddressPool pool_;
  const core::Duration window_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;  // guarded by mu_
};

}  // namespace hushway::gateway
