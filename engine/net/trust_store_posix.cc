#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/net/trust_store.h"

namespace hushway::net {
namespace {

const char* FromEnvOr(const char* env, const char* fallback) {
  const char* value = std::getenv(env);
  return value != nullptr ? value : fallback;
}

// Reads the roots file itself, so that a file that cannot be opened (no descriptor left, no
// right to read it) fails here with its reason instead of later as a certificate that has no
// trusted issuer. A default file that does not exist is no error: the folder may hold the roots.
core::Status AddRootsFile(X509_STORE* store) {
  const char* named = std::getenv(X509_get_default_cert_file_env());
  const std::string path = named != nullptr ? named : X509_get_default_cert_file();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    const int err = errno;
    if (err == ENOENT && named == nullptr) return {};
    return core::Fail(core::Error::Wrap(fmt::format("tls: open the trusted roots {}: ", path),
                                        core::SystemError(err)));
  }
  STACK_OF(X509_INFO)* items = PEM_X509_INFO_read(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  int certificates = 0;
  for (int i = 0; items != nullptr && i < sk_X509_INFO_num(items); ++i) {
    const X509_INFO* item = sk_X509_INFO_value(items, i);
    if (item->x509 != nullptr) {
      X509_STORE_add_cert(store, item->x509);
      ++certificates;
    }
    if (item->crl != nullptr) X509_STORE_add_crl(store, item->crl);
  }
  sk_X509_INFO_pop_free(items, X509_INFO_free);
  ERR_clear_error();  // a root that was there already, or the end of the file
  if (certificates == 0) {
    return core::Fail(fmt::format("tls: the trusted roots {} hold no certificate", path));
  }
  return {};
}

}  // namespace

core::Status AddSystemRoots(X509_STORE* store) {
  InitOpenSSL();
  if (auto st = AddRootsFile(store); !st) return st;
  // The folder of hashed roots is read during each verification.
  X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  const char* dir = FromEnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  if (folder == nullptr || X509_LOOKUP_add_dir(folder, dir, X509_FILETYPE_PEM) != 1) {
    return core::Fail(fmt::format("tls: use the trusted roots folder {}", dir));
  }
  return {};
}

}  // namespace hushway::net
