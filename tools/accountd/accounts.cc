/*
 * Reads the accounts file into a map by username and keeps the service's short-lived state in
 * memory. A challenge moves from open to used when it is redeemed, and a token maps to its
 * username until it is revoked. Both get their values from RandomHex, and both books take their
 * own mutex per call, so the streams can share them.
 */
#include "tools/accountd/accounts.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "app/pow.h"

namespace hushway::accountd {

using core::json::Json;

// One bad account fails the whole text. When a username is repeated, the later entry replaces the
// earlier.
core::Result<std::map<std::string, Account>> ParseAccounts(std::string_view text) {
  auto doc = core::json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  const Json* users = core::json::Find(*doc, "users");
  if (users == nullptr || !users->is_array()) return core::Fail("accounts: want {\"users\":[...]}");
  std::map<std::string, Account> out;
  for (const Json& u : *users) {
    Account a;
    // The braces run the reads from left to right before the loop starts, so the error reported is
    // the first in this order.
    for (auto st : {core::json::Read(u, "username", a.username),
                    core::json::Read(u, "password", a.password),
                    core::json::Read(u, "locked", a.locked), core::json::Read(u, "tier", a.tier),
                    core::json::Read(u, "active", a.active), core::json::Read(u, "status", a.status),
                    core::json::Read(u, "plan", a.plan),
                    core::json::Read(u, "period_end", a.periodEnd),
                    core::json::Read(u, "next_billing_date", a.nextBillingDate),
                    core::json::Read(u, "subscription_status", a.subscriptionStatus),
                    core::json::Read(u, "account_status", a.accountStatus)}) {
      if (!st) return core::Fail(core::Error::Wrap("accounts: ", st.error()));
    }
    // The strings start empty, so this catches a missing key as well as an empty value.
    if (a.username.empty() || a.password.empty()) {
      return core::Fail("accounts: every account needs a username and a password");
    }
    out[a.username] = std::move(a);
  }
  return out;
}

core::Result<std::map<std::string, Account>> LoadAccounts(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return core::Fail(fmt::format("cannot read {}", path));
  std::ostringstream all;
  all << f.rdbuf();
  return ParseAccounts(all.str());
}

// The password and the lock are left out, as this goes to the client.
core::json::OrderedJson AccountRecord(const Account& a) {
  return core::json::OrderedJson{{"found", true},
                                 {"tier", a.tier},
                                 {"active", a.active},
                                 {"status", a.status},
                                 {"plan", a.plan},
                                 {"period_end", a.periodEnd},
                                 {"next_billing_date", a.nextBillingDate},
                                 {"subscription_status", a.subscriptionStatus},
                                 {"account_status", a.accountStatus}};
}

std::string RandomHex() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();  // a dev server without randomness is no use
  std::string out;
  // Two digits per byte, zero-padded: 7 becomes "07". Without the padding the length would vary.
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

std::string ChallengeBook::Issue() {
  std::string c = RandomHex();
  std::lock_guard lock(mu_);
  open_[c] = clock_.Now();
  return c;
}

Redeemed ChallengeBook::Redeem(const std::string& challenge, std::string_view nonce,
                               std::int64_t bits) {
  core::TimePoint issued;
  {
    std::lock_guard lock(mu_);
    // Asked first, because a redeemed challenge is gone from open_ and would otherwise pass for
    // one that was not issued.
    if (used_.contains(challenge)) return Redeemed::kReused;
    auto it = open_.find(challenge);
    if (it == open_.end()) return Redeemed::kInvalid;
    issued = it->second;
    // Moved from open_ to used_ under one lock, so of two logins racing with the same challenge
    // one goes on and the other gets kReused. This precedes the checks below, so an expired or
    // wrong proof spends it too.
    open_.erase(it);
    used_.insert(challenge);
  }
  if (clock_.Now() - issued > lifetime_) return Redeemed::kExpired;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(nonce.data(), nonce.data() + nonce.size(), n);
  // Accepts just the plain decimal form: "12x" leaves characters unread, an empty nonce fails to
  // parse, and "007" parses as 7 but prints as "7", which differs.
  if (ec != std::errc() || end != nonce.data() + nonce.size() || n > app::kMaxPowNonce ||
      std::to_string(n) != nonce) {
    return Redeemed::kInvalid;
  }
  return app::powAccepted(app::powDigest(challenge, n), bits) ? Redeemed::kAccepted
                                                              : Redeemed::kInvalid;
}

// Earlier tokens of the same user stay valid, so one account can be signed in from several
// clients.
std::string TokenBook::Issue(const std::string& username) {
  std::string token = RandomHex();
  std::lock_guard lock(mu_);
  owners_[token] = username;
  return token;
}

std::optional<std::string> TokenBook::Owner(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = owners_.find(token);
  if (it == owners_.end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing of the map once the lock is released.
  return it->second;
}

void TokenBook::Revoke(const std::string& token) {
  std::lock_guard lock(mu_);
  owners_.erase(token);
}

}  // namespace hushway::accountd
