/*
 * Hashes a challenge with a nonce, judges the digest and searches nonces upwards from zero.
 * powDigest hashes the whole text at once, while searchPoW copies a context that already holds the
 * challenge and colon; both must give the same digest for the same pair. No state outlives a call.
 */
#include "app/pow.h"

#include <charconv>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace hushway::app {
namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

MdCtx NewCtx() { return MdCtx(EVP_MD_CTX_new(), &EVP_MD_CTX_free); }

// The time is looked at once per this many nonces; a batch takes well under a millisecond.
constexpr std::uint64_t kNoncesPerClockRead = 4096;

}  // namespace

PowDigest powDigest(std::string_view challenge, std::uint64_t nonce) {
  const std::string text = fmt::format("{}:{}", challenge, nonce);
  PowDigest d{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

bool powAccepted(const PowDigest& digest, std::int64_t bits) {
  if (bits <= 0) return true;
  if (bits > 256) return false;
  // Whole zero bytes first, then the top bits of the next one: 20 bits need bytes 0 and 1 to be
  // zero and byte 2 >> 4 to be zero, so 0x0f passes and 0x10 does not.
  const std::size_t whole = static_cast<std::size_t>(bits / 8);
  for (std::size_t i = 0; i < whole; ++i) {
    if (digest[i] != 0) return false;
  }
  const int rest = static_cast<int>(bits % 8);
  // rest == 0 must be tested first: at 256 bits whole is 32, one past the digest's last byte.
  return rest == 0 || (digest[whole] >> (8 - rest)) == 0;
}

core::Result<std::uint64_t> searchPoW(std::string_view challenge, std::int64_t bits,
                                      core::Duration limit) {
  if (bits > 256) {
    return core::Fail(fmt::format("{} bits cannot be met by a 256-bit digest", bits));
  }
  // The challenge and colon are hashed once; each nonce continues from a copy of that state.
  MdCtx prefix = NewCtx();
  MdCtx work = NewCtx();
  if (!prefix || !work || EVP_DigestInit_ex(prefix.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(prefix.get(), challenge.data(), challenge.size()) != 1 ||
      EVP_DigestUpdate(prefix.get(), ":", 1) != 1) {
    return core::Fail("sha-256 is not available");
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  PowDigest d{};
  char digits[24];
  for (std::uint64_t nonce = 0; nonce <= kMaxPowNonce; ++nonce) {
    // The clock is first read at nonce 4095, so even a zero limit tries nonces 0 to 4094.
    if (nonce % kNoncesPerClockRead == kNoncesPerClockRead - 1 &&
        std::chrono::steady_clock::now() >= deadline) {
      return core::Fail(fmt::format("no nonce for {} bits within {:g}s", bits,
                                    std::chrono::duration<double>(limit).count()),
                        core::ErrorKind::kTimeout);
    }
    const auto end = std::to_chars(digits, digits + sizeof digits, nonce).ptr;
    unsigned int n = 0;
    // Finalising uses up a context, so work is overwritten from prefix for each nonce and prefix
    // itself is never finalised.
    if (EVP_MD_CTX_copy_ex(work.get(), prefix.get()) != 1 ||
        EVP_DigestUpdate(work.get(), digits, static_cast<std::size_t>(end - digits)) != 1 ||
        EVP_DigestFinal_ex(work.get(), d.data(), &n) != 1) {
      return core::Fail("sha-256 failed");
    }
    if (powAccepted(d, bits)) return nonce;
  }
  return core::Fail(fmt::format("no nonce up to {} meets {} bits", kMaxPowNonce, bits));
}

}  // namespace hushway::app
