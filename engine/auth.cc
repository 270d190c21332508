#include "engine/auth.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include "engine/net/http_response.h"
#include "hushway/build_settings.h"

namespace hushway::engine {
namespace {

constexpr std::string_view kDocumentHead =
    R"(<?xml version="1.0" encoding="UTF-8"?><config-auth client="vpn" type=")";
constexpr std::string_view kDocumentVersion =
    R"(" aggregate-auth-version="2"><version who="vpn">5.1.16.194</version>)"
    R"(<device-id>win</device-id><group-access>https://)";

std::atomic<std::shared_ptr<const std::string>>& KeySlot() {
  static std::atomic<std::shared_ptr<const std::string>> slot{std::make_shared<const std::string>()};
  return slot;
}

// The value of the first cookie named exactly "webvpn" among the Set-Cookie headers. A cookie
// with an empty value clears the session on the client's side, so it is no token.
std::string WebvpnCookie(const net::HttpResponse& r) {
  for (const auto& header : r.HeaderValues("Set-Cookie")) {
    const std::string_view pair = std::string_view(header).substr(0, header.find(';'));
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || net::TrimSpace(pair.substr(0, eq)) != "webvpn") continue;
    std::string_view value = net::TrimSpace(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) return std::string(value);
  }
  return {};
}

}  // namespace

void SetGatewayKey(std::string key) {
  KeySlot().store(std::make_shared<const std::string>(std::move(key)));
}

std::string GatewayKey() { return *KeySlot().load(); }

std::string knockValue(std::string_view key, std::int64_t unixSeconds, std::int64_t stepSeconds) {
  const std::string step = fmt::format("{}", unixSeconds / stepSeconds);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(step.data()), step.size(), mac, &len);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

std::string knockCookieAt(std::string_view key, std::int64_t unixSeconds,
                          std::int64_t stepSeconds) {
  if (key.empty()) return {};
  return "sessionid=" + knockValue(key, unixSeconds, stepSeconds);
}

std::string knockCookie() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return knockCookieAt(GatewayKey(), now.count(), build::kKnockStepSeconds);
}

void clientID::writeIdentity(std::string& out) const {
  out += fmt::format("User-Agent: {}\r\n", userAgent);
  out += "Accept: */*\r\n";
  out += "Accept-Encoding: identity\r\n";
  out += "X-Transcend-Version: 1\r\n";
  if (!strapPubkey.empty()) out += fmt::format("X-AnyConnect-STRAP-Pubkey: {}\r\n", strapPubkey);
  if (!strapDHPubkey.empty()) {
    out += fmt::format("X-AnyConnect-STRAP-DH-Pubkey: {}\r\n", strapDHPubkey);
  }
}

core::Status checkHeaderValues(const clientID& id, std::string_view host,
                               std::string_view token) {
  const std::pair<std::string_view, std::string_view> values[] = {
      {"Host", host},
      {"User-Agent", id.userAgent},
      {"X-AnyConnect-STRAP-Pubkey", id.strapPubkey},
      {"X-AnyConnect-STRAP-DH-Pubkey", id.strapDHPubkey},
      {"Cookie", token},
  };
  for (const auto& [name, value] : values) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return core::Fail(fmt::format("the {} header's value holds a line break", name));
    }
  }
  return {};
}

std::string authRequest(const clientID& id, std::string_view host, std::string_view path,
                        std::string_view body) {
  std::string req = fmt::format("POST {} HTTP/1.1\r\n", path);
  req += fmt::format("Host: {}\r\n", host);
  id.writeIdentity(req);
  if (const std::string knock = knockCookie(); !knock.empty()) {
    req += fmt::format("Cookie: {}\r\n", knock);
  }
  req += "X-Aggregate-Auth: 1\r\n";
  // Sent as written although the body is XML: gateways expect this exact value.
  req += "Content-Type: application/x-www-form-urlencoded\r\n";
  req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "Connection: keep-alive\r\n\r\n";
  req += body;
  return req;
}

core::Result<net::HttpResponse> postAuth(net::Conn& conn, net::BufferedReader& reader,
                                         const clientID& id, std::string_view host,
                                         std::string_view path, std::string_view body) {
  if (auto ok = checkHeaderValues(id, host); !ok) return std::unexpected(ok.error());
  conn.SetWriteDeadline(net::After(kRequestWriteTimeout));
  if (auto ok = net::WriteString(conn, authRequest(id, host, path, body)); !ok) {
    return std::unexpected(ok.error());
  }
  conn.SetReadDeadline(net::After(kAuthReadTimeout));
  auto resp = net::ReadHttpResponse(reader);
  if (!resp) return std::unexpected(resp.error());
  if (resp->statusCode != 200) return core::Fail(fmt::format("status {}", resp->status));
  return resp;
}

core::Result<std::string> cstpAuth(net::Conn& conn, net::BufferedReader& reader,
                                   const clientID& id, std::string_view host,
                                   std::string_view user, std::string_view pass) {
  auto init = postAuth(conn, reader, id, host, "/", initDocument(host));
  if (!init) {
    const std::string& text = init.error().text();
    if (text.find("405") != std::string::npos || text.find("404") != std::string::npos) {
      return core::Fail(GatewayKeyMismatchError());
    }
    return core::Fail(core::Error::Wrap("auth init: ", init.error()));
  }
  // An ordinary web page instead of the login document: the knock was not accepted.
  if (!isAuthDocument(init->body)) {
    return core::Fail(GatewayKeyMismatchError());
  }

  auto reply = postAuth(conn, reader, id, host, "/auth", authReply(host, user, pass));
  if (!reply) return core::Fail(core::Error::Wrap("auth submit: ", reply.error()));
  if (std::string token = WebvpnCookie(*reply); !token.empty()) return token;

  const std::string message = authErrorMessage(reply->body);
  if (message.empty()) {
    return core::Fail(LoginRejectedError("login failed (check username/password)"));
  }
  if (isCredentialRejection(message)) return core::Fail(LoginRejectedError(message));
  return core::Fail(message);
}

std::string initDocument(std::string_view host) {
  return fmt::format("{}init{}{}</group-access></config-auth>", kDocumentHead, kDocumentVersion,
                     host);
}

bool isAuthDocument(std::string_view body) {
  return body.find("config-auth") != std::string_view::npos;
}

std::string authReply(std::string_view host, std::string_view user, std::string_view pass) {
  return fmt::format(
      "{}auth-reply{}{}</group-access><auth><username>{}</username><password>{}</password>"
      "</auth></config-auth>",
      kDocumentHead, kDocumentVersion, host, xmlEscape(user), xmlEscape(pass));
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string authErrorMessage(std::string_view body) {
  const std::size_t open = body.find("<error");
  if (open == std::string_view::npos) return {};
  const std::size_t gt = body.find('>', open);
  if (gt == std::string_view::npos) return {};
  const std::size_t close = body.find("</error>", gt + 1);
  if (close == std::string_view::npos) return {};
  return std::string(net::TrimSpace(body.substr(gt + 1, close - gt - 1)));
}

bool isCredentialRejection(std::string_view message) {
  return net::AsciiLower(message) == "login failed";
}

core::Error LoginRejectedError(std::string msg) {
  return core::Error(std::move(msg), core::ErrorKind::kLoginRejected);
}

const core::Error& GatewayKeyMismatchError() {
  static const core::Error err(
      "server did not accept this app version (gateway key mismatch) \xE2\x80\x94 please update "
      "the app",
      core::ErrorKind::kGatewayKeyMismatch);
  return err;
}

std::string genP256SPKI() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return {};
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  EVP_PKEY_free(key);
  if (len <= 0) return {};
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der, len);
  OPENSSL_free(der);
  b64.resize(n);
  return b64;
}

bool isP256SPKI(std::string_view text) {
  // Standard base64 with padding, nothing else: the value goes into a header line as it is.
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return false;
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  }
  std::string der(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pad) return false;
  der.resize(static_cast<std::size_t>(n) - pad);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return false;
  char group[32] = {};
  const bool p256 = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size() &&
                    EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
                    EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) == 1 &&
                    std::string_view(group) == "prime256v1";
  EVP_PKEY_free(key);
  return p256;
}

StrapKeyPair StrapKeyHolder::Get() {
  std::lock_guard lock(mu_);
  if (!fixed_) {
    keys_.pubkey = genP256SPKI();
    keys_.dhPubkey = genP256SPKI();
    fixed_ = true;
  }
  return keys_;
}

void StrapKeyHolder::Replace(StrapKeyPair keys) {
  std::lock_guard lock(mu_);
  keys_ = std::move(keys);
  fixed_ = true;
}

namespace {
StrapKeyHolder& ProcessStrapKeys() {
  static StrapKeyHolder holder;
  return holder;
}
}  // namespace

StrapKeyPair STRAPKeys() { return ProcessStrapKeys().Get(); }

void UseSTRAPKeys(StrapKeyPair keys) { ProcessStrapKeys().Replace(std::move(keys)); }

}  // namespace hushway::engine
