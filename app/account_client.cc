#include "app/account_client.h"

#include <array>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "app/data_folder.h"
#include "app/pow.h"
#include "app/program_text.h"
#include "core/log.h"
#include "engine/net/http_response.h"
#include "hushway/build_settings.h"

namespace hushway::app {
namespace {

using core::json::Json;
using core::json::OrderedJson;

constexpr std::string_view kDeviceIDFile = "device_id";

std::string Trimmed(std::string_view s) { return std::string(net::TrimSpace(s)); }

// The body as JSON, or why not.
core::Result<Json> ParseBody(const HttpReply& reply) {
  if (reply.bodyTooLarge) {
    return core::Fail(fmt::format("reply larger than {} bytes", kMaxReplyBytes));
  }
  return core::json::ParseLenient(reply.body);
}

core::Status DecodeChallenge(const HttpReply& reply, std::string& challenge, std::int64_t& bits) {
  auto body = ParseBody(reply);
  if (!body) return std::unexpected(body.error());
  if (auto st = core::json::Read(*body, "challenge", challenge); !st) return st;
  return core::json::Read(*body, "bits", bits);
}

LoginResult LoginError(std::string code) {
  LoginResult r;
  r.error = std::move(code);
  return r;
}

void AddIfSet(OrderedJson& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace

OrderedJson ToJson(const LoginResult& r) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = r.ok;
  AddIfSet(j, "token", r.token);
  AddIfSet(j, "username", r.username);
  AddIfSet(j, "tier", r.tier);
  j["active"] = r.active;
  AddIfSet(j, "plan", r.plan);
  AddIfSet(j, "error", r.error);
  return j;
}

OrderedJson ToJson(const AccountStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["found"] = s.found;
  j["tier"] = s.tier;
  j["active"] = s.active;
  j["status"] = s.status;
  j["plan"] = s.plan;
  j["period_end"] = s.periodEnd;
  j["next_billing_date"] = s.nextBillingDate;
  j["subscription_status"] = s.subscriptionStatus;
  j["account_status"] = s.accountStatus;
  return j;
}

LoginResult decodeLoginResult(const HttpReply& reply) {
  LoginResult r;
  auto body = ParseBody(reply);
  if (!body) return r;
  // A field of the wrong type stays empty; the others still count.
  (void)core::json::Read(*body, "ok", r.ok);
  (void)core::json::Read(*body, "token", r.token);
  (void)core::json::Read(*body, "username", r.username);
  (void)core::json::Read(*body, "tier", r.tier);
  (void)core::json::Read(*body, "active", r.active);
  (void)core::json::Read(*body, "plan", r.plan);
  (void)core::json::Read(*body, "error", r.error);
  return r;
}

core::Result<AccountStatus> decodeAccountStatus(const HttpReply& reply) {
  auto body = ParseBody(reply);
  if (!body) return std::unexpected(body.error());
  if (!body->is_object()) return core::Fail("json: the account record is not an object");
  AccountStatus s;
  for (auto st : {core::json::Read(*body, "found", s.found), core::json::Read(*body, "tier", s.tier),
                  core::json::Read(*body, "active", s.active),
                  core::json::Read(*body, "status", s.status),
                  core::json::Read(*body, "plan", s.plan),
                  core::json::Read(*body, "period_end", s.periodEnd),
                  core::json::Read(*body, "next_billing_date", s.nextBillingDate),
                  core::json::Read(*body, "subscription_status", s.subscriptionStatus),
                  core::json::Read(*body, "account_status", s.accountStatus)}) {
    if (!st) return std::unexpected(st.error());
  }
  return s;
}

std::string queryEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string encodeForm(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [key, value] : form) {
    if (!out.empty()) out += '&';
    out += queryEscape(key) + "=" + queryEscape(value);
  }
  return out;
}

std::string accountBaseURL() {
  std::string origin = build::kAccountOrigin;
  if (const auto env = EnvironmentText("HUSHWAY_ACCOUNT_URL"); env && !env->empty()) {
    std::string_view v = *env;
    if (v.starts_with("https://")) {
      while (v.ends_with('/')) v.remove_suffix(1);
      origin = v;
    } else {
      core::logf("api: HUSHWAY_ACCOUNT_URL is not an https:// address; using {}", origin);
    }
  }
  return origin + "/api";
}

AccountClient::AccountClient(std::unique_ptr<HttpClient> http, std::string baseURL,
                             std::filesystem::path dataFolder)
    : http_(std::move(http)), baseURL_(std::move(baseURL)), dataFolder_(std::move(dataFolder)) {}

core::Result<HttpReply> AccountClient::apiGet(std::string_view path, std::string_view query,
                                              std::size_t bodyLimit) {
  HttpRequest req;
  req.method = "GET";
  req.url = baseURL_ + std::string(path);
  if (!query.empty()) req.url += "?" + std::string(query);
  req.timeout = kGetTimeout;
  req.bodyLimit = bodyLimit;
  return http_->Exchange(req);
}

core::Result<HttpReply> AccountClient::apiGetAuth(std::string_view path, std::string_view query) {
  HttpRequest req;
  req.method = "GET";
  req.url = baseURL_ + std::string(path);
  if (!query.empty()) req.url += "?" + std::string(query);
  if (const std::string token = currentToken(); !token.empty()) {
    req.headers = {{"Authorization", "Bearer " + token}, {"X-App-Token", token}};
  }
  req.timeout = kGetTimeout;
  req.bodyLimit = kMaxReplyBytes;
  return http_->Exchange(req);
}

core::Result<HttpReply> AccountClient::apiPostForm(std::string_view path,
                                                   const std::map<std::string, std::string>& form) {
  HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + std::string(path);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = encodeForm(form);
  req.timeout = kPostTimeout;
  req.bodyLimit = kMaxReplyBytes;
  return http_->Exchange(req);
}

std::optional<PowSolution> AccountClient::solvePoW(std::string_view scope) {
  auto reply = apiGet("/pow.php", "scope=" + queryEscape(scope));
  if (!reply) {
    core::logf("api: pow challenge ({}): {}", scope, reply.error().text());
    return std::nullopt;
  }
  if (reply->status != 200) {
    core::logf("api: pow challenge ({}): HTTP {}", scope, reply->StatusText());
    return std::nullopt;
  }
  std::string challenge;
  std::int64_t bits = 0;
  core::Status decoded = DecodeChallenge(*reply, challenge, bits);
  if (!decoded || challenge.empty()) {
    core::logf("api: pow challenge ({}): bad response ({})", scope,
               decoded ? std::string("<nil>") : decoded.error().text());
    return std::nullopt;
  }
  auto nonce = searchPoW(challenge, bits);
  if (!nonce) {
    core::logf("api: pow ({}): {}", scope, nonce.error().text());
    return std::nullopt;
  }
  return PowSolution{std::move(challenge), std::to_string(*nonce)};
}

LoginResult AccountClient::AppLogin(std::string_view username, std::string_view password) {
  const std::string user = Trimmed(username);
  if (user.empty() || password.empty()) return LoginError("invalid_credentials");
  auto pow = solvePoW("app_login");
  if (!pow) return LoginError("unreachable");
  auto reply = apiPostForm("/app_login.php", {{"username", user},
                                              {"password", std::string(password)},
                                              {"device_id", deviceID()},
                                              {"pow_challenge", pow->challenge},
                                              {"pow_nonce", pow->nonce}});
  if (!reply) {
    core::logf("api: app_login: {}", reply.error().text());
    return LoginError("unreachable");
  }
  LoginResult result = decodeLoginResult(*reply);
  if (result.ok && !result.token.empty()) SetToken(result.token);
  return result;
}

AccountStatus AccountClient::AccountInfo(std::string_view username) {
  if (Trimmed(username).empty() || currentToken().empty()) return {};
  auto reply = apiGetAuth("/account.php", "");
  if (!reply || reply->status != 200) return {};
  return decodeAccountStatus(*reply).value_or(AccountStatus{});
}

void AccountClient::SetToken(std::string_view token) {
  std::lock_guard lock(mu_);
  token_ = Trimmed(token);
}

std::string AccountClient::currentToken() {
  std::lock_guard lock(mu_);
  return token_;
}

void AccountClient::Logout() {
  std::string token;
  {
    std::lock_guard lock(mu_);
    token.swap(token_);
  }
  if (token.empty()) return;
  HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + "/app_logout.php";
  req.headers = {{"Authorization", "Bearer " + token}};
  req.timeout = kLogoutTimeout;
  (void)http_->Exchange(req);  // signed out here whatever the service answers
}

std::string AccountClient::deviceID() {
  (void)EnsureDataFolder(dataFolder_);
  const auto file = dataFolder_ / kDeviceIDFile;
  if (auto text = ReadWholeFile(file)) {
    if (std::string id = Trimmed(*text); !id.empty()) return id;
  }
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    core::logf("api: device id: the system's random source failed");
    return "";
  }
  std::string id;
  for (const unsigned char b : raw) id += fmt::format("{:02x}", b);
  (void)WritePrivateFile(file, id);  // an identifier that is not kept is still usable now
  return id;
}

}  // namespace hushway::app
