/*
 * Holds what the login exchange needs: accounts read from text, a time-based knock check, the XML
 * documents sent and parsed, and the store of session tokens. A token starts in Create, gets a
 * pool address at its first BeginTunnel and keeps it until the session is purged or renumbered.
 * Each successful BeginTunnel should be paired with one EndTunnel, because a session with a
 * running tunnel does not expire. The store's public methods take the mutex themselves; Purge and
 * FreeHost expect it to be held.
 */
#include "tools/gateway/login.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "engine/auth.h"

namespace hushway::gateway {
namespace {

// Leaves <config-auth> and <auth> open; kDocForm closes both. An <error> element can therefore go
// between the two halves.
constexpr std::string_view kDocHead =
    R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n"
    R"(<config-auth client="vpn" type="auth-request" aggregate-auth-version="2">)"
    R"(<opaque is-for="sg"><tunnel-group>default</tunnel-group></opaque>)"
    R"(<auth id="main"><title>Login</title><message>Please enter your username and password.)"
    R"(</message>)";
constexpr std::string_view kDocForm =
    R"(<form><input type="text" name="username" label="Username:"></input>)"
    R"(<input type="password" name="password" label="Password:"></input></form></auth>)"
    R"(</config-auth>)";

// Decodes in one pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<". An unknown entity is copied as it stands.
std::string Unescape(std::string_view s) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  while (!s.empty()) {
    bool matched = false;
    for (const auto& [entity, c] : kEntities) {
      if (s.starts_with(entity)) {
        out += c;
        s.remove_prefix(entity.size());
        matched = true;
        break;
      }
    }
    if (!matched) {
      out += s.front();
      s.remove_prefix(1);
    }
  }
  return out;
}

// A plain text search for the first <name>...</name>: a tag with attributes does not match. An
// empty element yields an empty string, which differs from a missing one.
std::optional<std::string> Element(std::string_view body, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const std::size_t a = body.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = body.find(close, a + open.size());
  if (b == std::string_view::npos) return std::nullopt;
  return Unescape(body.substr(a + open.size(), b - a - open.size()));
}

}  // namespace

core::Result<std::map<std::string, User>> ParseUsers(std::string_view text) {
  std::map<std::string, User> users;
  std::istringstream in{std::string(text)};
  std::string line;
  // The number counts skipped lines too, so an error names the line as an editor shows it.
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    const std::size_t a = line.find(':');
    if (a == std::string::npos || a == 0) {
      return core::Fail(fmt::format("users line {}: want user:password[:error text]", number));
    }
    // Only the first two colons separate fields: "colon:a:b:c" gives password "a" and error text
    // "b:c".
    const std::size_t b = line.find(':', a + 1);
    User u;
    u.password = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (b != std::string::npos) u.error = line.substr(b + 1);
    // A name that appears twice keeps its last line.
    users[line.substr(0, a)] = std::move(u);
  }
  return users;
}

core::Result<std::map<std::string, User>> LoadUsers(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return core::Fail(fmt::format("open users file {}: cannot read it", path));
  std::ostringstream all;
  all << f.rdbuf();
  return ParseUsers(all.str());
}

bool KnockAccepted(std::string_view knock, std::string_view key, std::int64_t stepSeconds,
                   std::int64_t unixNow) {
  // The comparison below reads 16 bytes from the knock, so the length must be settled first.
  if (knock.size() != 16) return false;
  // With 30-second steps, 1700000015 falls in step 56666667, and a knock made for step 56666666
  // still passes as the previous one. stepSeconds must not be zero.
  const std::int64_t step = unixNow / stepSeconds;
  for (const std::int64_t s : {step, step - 1}) {
    const std::string expected = engine::knockValue(key, s * stepSeconds, stepSeconds);
    if (CRYPTO_memcmp(expected.data(), knock.data(), 16) == 0) return true;
  }
  return false;
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string AuthRequestDocument() { return fmt::format("{}{}", kDocHead, kDocForm); }

std::string AuthErrorDocument(std::string_view message) {
  return fmt::format(R"({}<error id="88" param1="" param2="">{}</error>{})", kDocHead,
                     engine::xmlEscape(message), kDocForm);
}

std::string AuthCompleteDocument() {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n"
         R"(<config-auth client="vpn" type="complete" aggregate-auth-version="2">)"
         R"(<auth id="success"><message>Welcome</message></auth></config-auth>)";
}

std::optional<Credentials> ParseAuthReply(std::string_view body) {
  auto user = Element(body, "username");
  auto pass = Element(body, "password");
  if (!user || !pass) return std::nullopt;
  return Credentials{std::move(*user), std::move(*pass)};
}

core::IPAddr AddressPool::At(std::uint32_t n) const {
  auto b = net_.addr.V4Bytes();
  std::uint32_t v = std::uint32_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3];
  v += n;
  return core::IPAddr::V4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

std::uint32_t AddressPool::Size() const {
  const int hostBits = 32 - net_.prefix;
  // A /29 has 3 host bits, so 8 - 3 = 5 clients; a /31 or /32 has none. From 31 host bits on the
  // result is a constant, as shifting a 32-bit value by 32 is undefined.
  if (hostBits < 2) return 0;
  // Leaves out the network, the gateway and the broadcast address.
  return hostBits >= 31 ? 0x7fffffffu : (1u << hostBits) - 3;
}

std::string SessionStore::Create(const std::string& user) {
  unsigned char raw[24];
  RAND_bytes(raw, sizeof raw);
  std::string token;
  for (unsigned char c : raw) token += fmt::format("{:02X}", c);
  std::lock_guard lock(mu_);
  // Expired sessions are dropped here and in BeginTunnel; no timer does it.
  Purge(std::chrono::steady_clock::now());
  sessions_[token] = Session{user, std::nullopt, 0, std::chrono::steady_clock::now() + window_};
  return token;
}

bool SessionStore::Valid(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  // Valid does not purge, so an expired session may still be in the map and must be tested.
  return it != sessions_.end() && Live(it->second, std::chrono::steady_clock::now());
}

std::optional<core::IPAddr> SessionStore::BeginTunnel(const std::string& token) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // Purging first means that a token found below is live, and it frees the addresses of expired
  // sessions for FreeHost.
  Purge(now);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  Session& s = it->second;
  if (!s.host) {
    s.host = FreeHost();
    if (!s.host) return std::nullopt;
  }
  ++s.tunnels;
  return pool_.At(*s.host);
}

void SessionStore::EndTunnel(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return;
  if (it->second.tunnels > 0) --it->second.tunnels;
  // The resume window starts anew whenever a tunnel ends, also while others still run on the
  // token.
  it->second.expires = std::chrono::steady_clock::now() + window_;
}

void SessionStore::Renumber() {
  std::lock_guard lock(mu_);
  for (auto& [_, s] : sessions_) {
    if (!s.host) continue;
    // The session still holds its old host during the search, so the new one differs. With hosts 2
    // and 3 taken, the first session moves to 4 and the second to the freed 2. In a full pool a
    // session keeps its address.
    if (auto other = FreeHost()) s.host = other;
  }
}

std::optional<std::uint32_t> SessionStore::FreeHost() const {
  // Host 1 is the gateway, so a /29 hands out 2 to 6, lowest first. A session without a host
  // compares unequal to every n.
  for (std::uint32_t n = 2; n < 2 + pool_.Size(); ++n) {
    bool taken = false;
    for (const auto& [_, other] : sessions_) taken = taken || other.host == n;
    if (!taken) return n;
  }
  return std::nullopt;
}

void SessionStore::Purge(core::TimePoint now) {
  std::erase_if(sessions_, [&](const auto& kv) { return !Live(kv.second, now); });
}

}  // namespace hushway::gateway
