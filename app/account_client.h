// The client of the vendor's account service: sign-in behind a proof of work, the account's
// plan and billing state, sign-out, and the request helpers the server catalogue shares. It
// keeps the session token (in memory only) and the device identifier file.
//
// Every method may be called from several page threads at once. The token has its own lock,
// held only to read or write it; nothing else is shared between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/http_client.h"
#include "core/error.h"
#include "core/json.h"

namespace hushway::app {

// Replies are read up to this many bytes; a longer one does not decode.
inline constexpr std::size_t kMaxReplyBytes = 65536;
inline constexpr core::Duration kGetTimeout = std::chrono::seconds(8);
inline constexpr core::Duration kPostTimeout = std::chrono::seconds(12);
inline constexpr core::Duration kLogoutTimeout = std::chrono::seconds(6);

// The answer of "/app_login.php", and of AppLogin to the page.
struct LoginResult {
  bool ok = false;
  std::string token;
  std::string username;
  std::string tier;
  bool active = false;
  std::string plan;
  std::string error;  // a code: "invalid_credentials", "unreachable", "locked", ...

  bool operator==(const LoginResult&) const = default;
};

// The answer of "/account.php", and of AccountInfo to the page; all empty when not found.
struct AccountStatus {
  bool found = false;
  std::string tier;
  bool active = false;
  std::string status;
  std::string plan;
  std::string periodEnd;
  std::string nextBillingDate;
  std::int64_t subscriptionStatus = 0;
  std::string accountStatus;

  bool operator==(const AccountStatus&) const = default;
};

// Keys in their fixed order; LoginResult leaves out its empty texts.
core::json::OrderedJson ToJson(const LoginResult& r);
core::json::OrderedJson ToJson(const AccountStatus& s);

// Best effort, as the page expects: fields that decode are kept, the others stay empty.
LoginResult decodeLoginResult(const HttpReply& reply);
// The record, or an error when the body is not a complete, well-typed record.
core::Result<AccountStatus> decodeAccountStatus(const HttpReply& reply);

// A solved challenge, as the login form carries it.
struct PowSolution {
  std::string challenge;
  std::string nonce;  // decimal
};

// Query escaping of URLs and forms: unreserved characters stay, a space becomes "+", every
// other byte "%XX".
std::string queryEscape(std::string_view text);
// "k=v&k=v" with the keys in ascending byte order.
std::string encodeForm(const std::map<std::string, std::string>& form);

// The service's base URL: the build's origin, or the origin in HUSHWAY_ACCOUNT_URL when it is
// set to an https:// address, followed by "/api".
std::string accountBaseURL();

class AccountClient {
 public:
  // `dataFolder` is the per-user data folder; the device identifier lives there.
  AccountClient(std::unique_ptr<HttpClient> http, std::string baseURL,
                std::filesystem::path dataFolder);

  // Exported to the page.
  LoginResult AppLogin(std::string_view username, std::string_view password);
  AccountStatus AccountInfo(std::string_view username);
  void SetToken(std::string_view token);
  void Logout();

  // Request helpers: base URL + path; the query, when not empty, after a "?".
  core::Result<HttpReply> apiGet(std::string_view path, std::string_view query,
                                 std::size_t bodyLimit = kMaxReplyBytes);
  // As apiGet, with the session token as bearer and "X-App-Token" when there is one.
  core::Result<HttpReply> apiGetAuth(std::string_view path, std::string_view query);
  core::Result<HttpReply> apiPostForm(std::string_view path,
                                      const std::map<std::string, std::string>& form);

  // Fetches a challenge for `scope` and solves it; logs why when it cannot.
  std::optional<PowSolution> solvePoW(std::string_view scope);
  std::string currentToken();
  // The installation's identifier, made on first use and kept in "device_id".
  std::string deviceID();

 private:
  const std::unique_ptr<HttpClient> http_;
  const std::string baseURL_;
  const std::filesystem::path dataFolder_;

  std::mutex mu_;
  std::string token_;  // guarded by mu_
};

}  // namespace hushway::app
