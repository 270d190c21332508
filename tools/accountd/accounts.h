// The development account service's data: the accounts file, the single-use proof-of-work
// challenges and the bearer tokens of signed-in apps.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace hushway::accountd {

// One account. An empty plan signs in as "no_hush_plan"; a locked one as "locked".
struct Account {
  std::string username;
  std::string password;
  bool locked = false;
  std::string tier;
  bool active = false;
  std::string status;
  std::string plan;
  std::string periodEnd;
  std::string nextBillingDate;
  std::int64_t subscriptionStatus = 0;
  std::string accountStatus;
};

// {"users":[{"username":"ann","password":"pw","plan":"Hush Plus","tier":"plus",...}, ...]}
// with the keys of the account record ("period_end", ...) and "locked".
core::Result<std::map<std::string, Account>> ParseAccounts(std::string_view text);
core::Result<std::map<std::string, Account>> LoadAccounts(const std::string& path);

// The record "/account.php" answers for a signed-in account.
core::json::OrderedJson AccountRecord(const Account& a);

enum class Redeemed { kAccepted, kInvalid, kReused, kExpired };

// Challenges handed out by "/pow.php": each is good for one login attempt within `lifetime`.
class ChallengeBook {
 public:
  ChallengeBook(core::Clock& clock, core::Duration lifetime) : clock_(clock), lifetime_(lifetime) {}

  std::string Issue();
  // Uses the challenge up, whatever the answer. A nonce that does not meet `bits`, and a
  // challenge this book never issued, are invalid.
  Redeemed Redeem(const std::string& challenge, std::string_view nonce, std::int64_t bits);

 private:
  core::Clock& clock_;
  const core::Duration lifetime_;
  std::mutex mu_;
  std::map<std::string, core::TimePoint> open_;  // guarded by mu_; challenge -> issued at
  std::set<std::string> used_;                   // guarded by mu_
};

// Bearer tokens of signed-in apps.
class TokenBook {
 public:
  std::string Issue(const std::string& username);
  std::optional<std::string> Owner(const std::string& token);
  void Revoke(const std::string& token);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> owners_;  // guarded by mu_
};

// 16 random bytes as 32 lowercase hex digits.
std::string RandomHex();

}  // namespace hushway::accountd
