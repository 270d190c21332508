// Logging in to a gateway: the two XML requests of the aggregate authentication exchange, the
// identity headers and knock cookie that every request to the gateway carries, the errors that
// callers tell apart, and the process-wide gateway key and STRAP keys.
//
// A login runs on its caller's thread over a stream the caller owns and closes; two logins on
// two streams may run at once. Nothing here keeps per-login state.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "engine/net/buffered_reader.h"
#include "engine/net/conn.h"
#include "engine/net/http_response.h"

namespace hushway::engine {

inline constexpr std::string_view kUserAgent = "AnyConnect Windows 5.1.16.194";
inline constexpr core::Duration kRequestWriteTimeout = std::chrono::seconds(15);
inline constexpr core::Duration kAuthReadTimeout = std::chrono::seconds(30);

// The gateway key, stored once at start by the application and the service. Read and written
// atomically; empty means no knock cookie is sent.
void SetGatewayKey(std::string key);
std::string GatewayKey();

// 16 lowercase hex digits: the first 8 bytes of HMAC-SHA256 keyed with `key` over the decimal
// step number unixSeconds / stepSeconds.
std::string knockValue(std::string_view key, std::int64_t unixSeconds, std::int64_t stepSeconds);
// "sessionid=" and the knock value for `key` at `unixSeconds`; empty when `key` is empty.
std::string knockCookieAt(std::string_view key, std::int64_t unixSeconds,
                          std::int64_t stepSeconds);
// The knock cookie for now, the gateway key and the build's time step.
std::string knockCookie();

// Who the client says it is, on every request of one dial.
struct clientID {
  std::string userAgent;
  std::string strapPubkey;
  std::string strapDHPubkey;

  // Appends the identity header lines, each ended by CR LF.
  void writeIdentity(std::string& out) const;
};

// Fails when a value the client puts into a request's header lines (the host, the identity,
// a session token) holds CR, LF or NUL: such a value would end its line and add lines of its
// own to the request.
core::Status checkHeaderValues(const clientID& id, std::string_view host,
                               std::string_view token = {});

// One login POST as it goes out: request line, host, identity, knock cookie, the aggregate
// authentication header, then `body`.
std::string authRequest(const clientID& id, std::string_view host, std::string_view path,
                        std::string_view body);

// Sends one login POST in a single write and reads its answer (body included) from `reader`.
// A status other than 200 fails with "status <code and reason>".
core::Result<net::HttpResponse> postAuth(net::Conn& conn, net::BufferedReader& reader,
                                         const clientID& id, std::string_view host,
                                         std::string_view path, std::string_view body);

// Logs in and returns the session token (the "webvpn" cookie). `host` is the server name the
// stream was opened for. The stream is left open in every case.
core::Result<std::string> cstpAuth(net::Conn& conn, net::BufferedReader& reader,
                                   const clientID& id, std::string_view host,
                                   std::string_view user, std::string_view pass);

std::string initDocument(std::string_view host);
// True for a body of the gateway's login exchange; an ordinary web page is not one (the
// gateway answers that way when it did not accept the knock).
bool isAuthDocument(std::string_view body);
std::string authReply(std::string_view host, std::string_view user, std::string_view pass);
std::string xmlEscape(std::string_view text);
// The trimmed text of the first <error ...>...</error> element; empty when there is none.
std::string authErrorMessage(std::string_view body);
bool isCredentialRejection(std::string_view message);

// The gateway refused the credentials: kind kLoginRejected, text `msg`.
core::Error LoginRejectedError(std::string msg);
// The gateway did not accept the knock, so this build's key is not the gateway's.
const core::Error& GatewayKeyMismatchError();

// A fresh P-256 public key as a DER SubjectPublicKeyInfo in standard base64; the private half
// is dropped at once. Empty on failure.
std::string genP256SPKI();
// True when `text` is exactly such a key: standard base64 with padding of a DER
// SubjectPublicKeyInfo that holds a point on P-256.
bool isP256SPKI(std::string_view text);

struct StrapKeyPair {
  std::string pubkey;
  std::string dhPubkey;
  bool operator==(const StrapKeyPair&) const = default;
};

// A key pair generated at its first use, unless one was put in place before.
class StrapKeyHolder {
 public:
  // Fixes the pair to two freshly generated keys when nothing fixed it yet.
  StrapKeyPair Get();
  // Fixes the pair to `keys` whatever fixed it before.
  void Replace(StrapKeyPair keys);

 private:
  std::mutex mu_;
  bool fixed_ = false;  // guarded by mu_
  StrapKeyPair keys_;   // guarded by mu_
};

// The process's STRAP keys.
StrapKeyPair STRAPKeys();
// The tunnel service dials for one user at a time: it puts that user's pair in place before
// each of their sessions, and the session's dials (its reconnections too) present it.
void UseSTRAPKeys(StrapKeyPair keys);

}  // namespace hushway::engine
