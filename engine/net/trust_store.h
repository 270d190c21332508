// Where gateway certificates are trusted from, for both TLS clients (OpenSSL on TCP, our own
// TLS 1.3 inside QUIC), and the one set of verification rules they share.
#pragma once

#include <string>

#include "core/error.h"

struct x509_store_st;
struct X509_VERIFY_PARAM_st;

namespace hushway::net {

// Sets OpenSSL up for the process without reading any configuration file, which could load
// code or change the rules. Safe to call many times; the first call counts, so the program
// calls it before anything else touches OpenSSL.
void InitOpenSSL();

// Adds the system's trusted roots to `store`. On Windows these are the certificates of the
// system's "ROOT" store; elsewhere OpenSSL's default locations, which honour SSL_CERT_FILE and
// SSL_CERT_DIR.
core::Status AddSystemRoots(x509_store_st* store);

// The checks of a gateway certificate: issued for a TLS server, trusted for that use, naming
// `name` (a host name or an IP literal) in its subject alternative names, never its common
// name, no partial wildcards, and keys and signatures of at least 112-bit strength whatever
// the hello offered.
core::Status SetVerifyParams(X509_VERIFY_PARAM_st* param, const std::string& name);

}  // namespace hushway::net
