// On Windows the process trusts exactly the system's root store: the test CA goes into it
// (the current user's registry part, which needs no rights) for the object's lifetime. Written
// through the registry store, so that every later opening of the root store sees it; an add
// through an opened "ROOT" may stay in that handle's copy.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/tls_peer.h"

namespace hushway::testsupport {

ScopedTrust::ScopedTrust(const TestCA& ca) {
  const std::vector<std::uint8_t> der = ca.CertDer();
  HCERTSTORE roots = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  PCCERT_CONTEXT added = nullptr;
  const bool ok = roots != nullptr &&
                  CertAddEncodedCertificateToStore(roots, X509_ASN_ENCODING, der.data(),
                                                   static_cast<DWORD>(der.size()),
                                                   CERT_STORE_ADD_REPLACE_EXISTING, &added);
  if (roots != nullptr) CertCloseStore(roots, 0);
  if (!ok) {
    std::fprintf(stderr, "scoped trust: adding the test CA to the root store failed (%lu)\n",
                 GetLastError());
    std::abort();
  }
  rootEntry_ = added;
}

ScopedTrust::~ScopedTrust() {
  // Deleting also frees the context.
  CertDeleteCertificateFromStore(static_cast<PCCERT_CONTEXT>(rootEntry_));
}

}  // namespace hushway::testsupport
