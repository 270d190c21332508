/*
 * Judges a server's identity in two independent steps that share no state. CheckServerChain picks
 * one mode from the policy and, in the default one, has libcrypto build a path from the leaf to a
 * system root. CheckCertificateVerify then ties that leaf to the live handshake by verifying a
 * signature over the transcript hash. It judges the key and signature only, so the caller must
 * pass it the same leaf the chain check saw. Failures return a TLS alert with a message, and
 * libcrypto objects are released by the deleters on each early return.
 */
#include "engine/quic/certificate_check.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/ip.h"
#include "engine/net/trust_store.h"
#include "engine/quic/byte_writer.h"
#include "engine/quic/libcrypto.h"

namespace hushway::quic {
namespace {

struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct StoreDeleter {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxDeleter {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct StackDeleter {
  // Drops one reference on each certificate in the stack as well as freeing the stack, so whatever
  // is pushed must own a reference.
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Returns null unless the bytes are exactly one DER certificate.
X509Ptr ParseDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it consumed. If 900 bytes hold an 896-byte certificate, p stops 4
  // short of the end and the input is refused.
  if (cert && p != der.data() + der.size()) return nullptr;  // trailing bytes
  return cert;
}

// Translates libcrypto's verify error into the alert. A certificate that is not yet valid shares
// the expired alert, and failures to reach a trusted root become unknown CA. Anything unlisted,
// such as a host name mismatch, falls to the default.
uint8_t AlertFor(int verify_error) {
  switch (verify_error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return alert::kCertificateExpired;
    case X509_V_ERR_CERT_REVOKED:
      return alert::kCertificateRevoked;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return alert::kUnknownCa;
    default:
      return alert::kBadCertificate;
  }
}

// Needs a non-empty chain, since certs[0] is read without a check; CheckServerChain ensures that.
// One unparsable certificate anywhere in the chain fails the whole check, even if no path would
// need it.
TlsStatus VerifyAgainstRoots(std::string_view server_name, const CertificateChain& chain) {
  std::vector<X509Ptr> certs;
  for (const auto& der : chain) {
    X509Ptr c = ParseDer(der);
    if (c == nullptr) {
      return TlsFail(alert::kBadCertificate, "tls: the server sent a certificate that does not parse");
    }
    certs.push_back(std::move(c));
  }
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackDeleter> untrusted(sk_X509_new_null());
  // Declared after the store and the stack so that it is destroyed first, because the context
  // borrows both.
  std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) {
    return TlsFail(alert::kInternalError, "tls: setting up certificate verification failed");
  }
  if (auto st = net::AddSystemRoots(store.get()); !st) {
    return TlsFail(alert::kInternalError, st.error().text());
  }
  // Starts at 1 because the leaf is the verification target. The others only help to build a path
  // and are not trusted themselves. The extra reference is needed because both certs and the stack
  // will free each certificate.
  for (std::size_t i = 1; i < certs.size(); ++i) {
    X509_up_ref(certs[i].get());
    sk_X509_push(untrusted.get(), certs[i].get());
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(), untrusted.get()) != 1) {
    return TlsFail(alert::kInternalError, "tls: setting up certificate verification failed");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  const std::string name(server_name);
  // The name must be set before X509_verify_cert runs, or the chain would be verified without
  // being tied to this server.
  if (!net::SetVerifyParams(param, name)) {
    return TlsFail(alert::kInternalError, fmt::format("tls: cannot verify for the name \"{}\"", name));
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    return TlsFail(AlertFor(err), fmt::format("tls: the server's certificate for {} does not verify: {}",
                                              name, X509_verify_cert_error_string(err)));
  }
  return {};
}

struct SignatureScheme {
  uint16_t id;
  int key_type;       // EVP_PKEY_EC or EVP_PKEY_RSA
  const char* curve;  // for ECDSA, the curve the key must be on
  // Kept as a function pointer and called at use, since EVP_sha256() and its siblings cannot be
  // evaluated in a constexpr table.
  const EVP_MD* (*md)();
  bool pss;
};

// The schemes TLS 1.3 allows in CertificateVerify among those the profiles offer; the
// PKCS#1 v1.5 ones are for certificates only.
constexpr SignatureScheme kHandshakeSchemes[] = {
    {0x0403, EVP_PKEY_EC, "prime256v1", EVP_sha256, false},
    {0x0503, EVP_PKEY_EC, "secp384r1", EVP_sha384, false},
    {0x0603, EVP_PKEY_EC, "secp521r1", EVP_sha512, false},
    {0x0804, EVP_PKEY_RSA, nullptr, EVP_sha256, true},
    {0x0805, EVP_PKEY_RSA, nullptr, EVP_sha384, true},
    {0x0806, EVP_PKEY_RSA, nullptr, EVP_sha512, true},
};

}  // namespace

TlsStatus CheckServerChain(const CertificatePolicy& policy, std::string_view server_name,
                           const CertificateChain& chain) {
  if (chain.empty()) return TlsFail(alert::kDecodeError, "no server certificate");
  // A pin check takes precedence over insecure: with both set, the pin still decides. Its success
  // skips the root, name and date checks below.
  if (policy.pin_check) {
    if (auto ok = policy.pin_check(chain.front()); !ok) {
      return std::unexpected(TlsFailure{alert::kBadCertificate, ok.error()});
    }
    return {};
  }
  if (policy.insecure) return {};
  // Tested only here because the two modes above do not use the name.
  if (server_name.empty()) {
    return TlsFail(alert::kInternalError, "tls: no server name to verify the certificate for");
  }
  return VerifyAgainstRoots(server_name, chain);
}

TlsStatus CheckCertificateVerify(std::span<const uint8_t> leaf_der, uint16_t algorithm,
                                 std::span<const uint8_t> signature,
                                 std::span<const uint8_t> transcript_hash,
                                 std::span<const uint16_t> offered_algorithms) {
  const SignatureScheme* scheme = nullptr;
  for (const SignatureScheme& s : kHandshakeSchemes) {
    if (s.id == algorithm) scheme = &s;
  }
  // Both conditions matter: a PKCS#1 v1.5 scheme may have been offered for certificates yet is
  // absent from the table, and a table entry may not have been offered.
  if (scheme == nullptr || std::find(offered_algorithms.begin(), offered_algorithms.end(),
                                     algorithm) == offered_algorithms.end()) {
    return TlsFail(alert::kIllegalParameter,
                   fmt::format("tls: the server signed with algorithm {:#06x}, which the client "
                               "did not offer for TLS 1.3",
                               algorithm));
  }
  X509Ptr leaf = ParseDer(leaf_der);
  // A leaf that fails to parse yields a null key, so both failures end in the same alert.
  Pkey key(leaf ? X509_get_pubkey(leaf.get()) : nullptr);
  if (key == nullptr) {
    return TlsFail(alert::kBadCertificate, "tls: the server's certificate has no usable key");
  }
  bool fits = EVP_PKEY_get_base_id(key.get()) == scheme->key_type;
  // TLS 1.3 binds each ECDSA scheme to one curve. With 0x0403 and a secp384r1 key the key type
  // matches, but the curve differs from prime256v1, so the signature is refused.
  if (fits && scheme->curve != nullptr) {
    char curve[64] = {};
    std::size_t len = 0;
    fits = EVP_PKEY_get_utf8_string_param(key.get(), "group", curve, sizeof curve, &len) == 1 &&
           std::string_view(curve, len) == scheme->curve;
  }
  if (!fits) {
    return TlsFail(alert::kIllegalParameter,
                   fmt::format("tls: signature algorithm {:#06x} does not fit the server's key",
                               algorithm));
  }

  // The signed content: 64 spaces, the context string, a zero byte, the transcript hash.
  ByteWriter signed_content;
  // With a 32-byte hash the content is 64 + 33 + 1 + 32 = 130 bytes. It must match what the server
  // signed byte for byte.
  signed_content.Text(std::string(64, ' '));
  signed_content.Text("TLS 1.3, server CertificateVerify");
  signed_content.U8(0);
  signed_content.Bytes(transcript_hash);
  const std::vector<uint8_t> content = signed_content.Take();

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx is filled in by EVP_DigestVerifyInit and belongs to md, so it is set up only after that
  // call and not freed here. TLS 1.3 fixes the PSS salt length to the digest length.
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, scheme->md(), nullptr, key.get()) != 1 ||
      (scheme->pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))) {
    return TlsFail(alert::kInternalError, "tls: setting up the signature check failed");
  }
  // Compared with 1 because EVP_DigestVerify can return a negative value on error as well as 0 on
  // a mismatch.
  if (EVP_DigestVerify(md.get(), signature.data(), signature.size(), content.data(),
                       content.size()) != 1) {
    return TlsFail(alert::kDecryptError,
                   "tls: the server's CertificateVerify signature does not verify");
  }
  return {};
}

}  // namespace hushway::quic
