/*
 * Holds the OpenSSL set-up and the peer-name rules applied to a TLS server's certificate. A step
 * that fails in SetVerifyParams returns an error, so callers have to stop the handshake on it.
 */
#include "engine/net/trust_store.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/ip.h"

namespace hushway::net {
namespace {

// Level 2: RSA and DH of 2048 bits or more, 224-bit curves or more, no SHA-1 or MD5 signatures.
constexpr int kAuthLevel = 2;

}  // namespace

void InitOpenSSL() {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS |
                       OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                   nullptr);
}

core::Status SetVerifyParams(X509_VERIFY_PARAM* param, const std::string& name) {
  if (name.empty()) return core::Fail("tls: no server name to verify the certificate for");
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const int ok = core::IPAddr::Parse(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                           : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  if (ok != 1 || X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER) != 1 ||
      X509_VERIFY_PARAM_set_trust(param, X509_TRUST_SSL_SERVER) != 1) {
    return core::Fail("tls: unusable server name \"" + name + "\"");
  }
  X509_VERIFY_PARAM_set_auth_level(param, kAuthLevel);
  return {};
}

}  // namespace hushway::net
