/*
 * Points a certificate store at OpenSSL's default locations, running InitOpenSSL first because the
 * earliest set-up counts.
 */
#include <openssl/x509_vfy.h>

#include "engine/net/trust_store.h"

namespace hushway::net {

core::Status AddSystemRoots(X509_STORE* store) {
  InitOpenSSL();
  if (X509_STORE_set_default_paths(store) != 1) {
    return core::Fail("tls: load the system's trusted roots");
  }
  return {};
}

}  // namespace hushway::net
