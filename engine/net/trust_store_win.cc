// The system's "ROOT" certificate store as OpenSSL roots. OpenSSL's own default locations on
// Windows name a folder that any user may create, so they are never consulted.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include "engine/net/trust_store.h"

namespace hushway::net {

core::Status AddSystemRoots(X509_STORE* store) {
  InitOpenSSL();
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) {
    return core::Fail(fmt::format("tls: open the system's root store: error {}", GetLastError()));
  }
  int added = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(roots, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(roots, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (cert == nullptr) continue;  // a certificate OpenSSL cannot read cannot be a root here
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  CertCloseStore(roots, 0);
  if (added == 0) return core::Fail("tls: the system's root store holds no usable certificate");
  return {};
}

}  // namespace hushway::net
