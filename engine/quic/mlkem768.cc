#include "engine/quic/mlkem768.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace hushway::quic {
namespace {

// ML-KEM-768 parameters.
constexpr std::size_t kN = 256;  // coefficients per polynomial
constexpr uint32_t kQ = 3329;
constexpr std::size_t kK = 3;  // module rank
constexpr uint8_t kEta = 2;    // eta1 = eta2 for this parameter set
constexpr int kDu = 10;
constexpr int kDv = 4;

constexpr std::size_t kPolyBytes = kN * 12 / 8;
constexpr std::size_t kVecBytes = kK * kPolyBytes;
constexpr std::size_t kUBytes = kK * kN * kDu / 8;
constexpr std::size_t kVBytes = kN * kDv / 8;
constexpr std::size_t kCbdBytes = 64 * kEta;
constexpr std::size_t kSeed = 32;

// Decapsulation key layout: dkPKE || ek || H(ek) || z.
constexpr std::size_t kDkEkOffset = kVecBytes;
constexpr std::size_t kDkHashOffset = kDkEkOffset + kMlKem768EncapsulationKeySize;
constexpr std::size_t kDkZOffset = kDkHashOffset + kSeed;

static_assert(kVecBytes + kSeed == kMlKem768EncapsulationKeySize);
static_assert(kUBytes + kVBytes == kMlKem768CiphertextSize);
static_assert(kDkZOffset + kSeed == kMlKem768DecapsulationKeySize);

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;
using Seed = std::span<const uint8_t, kSeed>;

// ---- wiping secret intermediates ----

template <typename T>
void Wipe(T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  OPENSSL_cleanse(&value, sizeof value);
}

// Wipes the named locals on every way out of a scope.
template <typename... T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T&... values) : values_(values...) {}
  ~WipeOnExit() {
    std::apply([](auto&... v) { (Wipe(v), ...); }, values_);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::tuple<T&...> values_;
};

// Hides a value from the optimiser so that mask arithmetic is not turned back into a branch.
uint32_t ValueBarrier(uint32_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// ---- SHA-3 from libcrypto ----

// One digest context reused for every hash of an operation. libcrypto fails here only when it
// cannot allocate; the first failure is remembered and reported once by the caller, so the math
// below reads straight through. After a failure the outputs are zero.
class Sha3 {
 public:
  using Parts = std::initializer_list<std::span<const uint8_t>>;

  Sha3() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) Failed("allocating a digest context");
  }
  ~Sha3() { EVP_MD_CTX_free(ctx_); }  // also wipes the Keccak state
  Sha3(const Sha3&) = delete;
  Sha3& operator=(const Sha3&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  void H(Parts in, std::span<uint8_t, 32> out) { Run(EVP_sha3_256(), "SHA3-256", in, out, false); }
  void G(Parts in, std::span<uint8_t, 64> out) { Run(EVP_sha3_512(), "SHA3-512", in, out, false); }
  void Shake128(Parts in, std::span<uint8_t> out) {
    Run(EVP_shake128(), "SHAKE128", in, out, true);
  }
  void Shake256(Parts in, std::span<uint8_t> out) {
    Run(EVP_shake256(), "SHAKE256", in, out, true);
  }

 private:
  void Run(const EVP_MD* md, const char* name, Parts in, std::span<uint8_t> out, bool xof) {
    std::fill(out.begin(), out.end(), 0);
    if (!ok()) return;
    bool good = EVP_DigestInit_ex2(ctx_, md, nullptr) == 1;
    for (auto part : in) good = good && EVP_DigestUpdate(ctx_, part.data(), part.size()) == 1;
    if (xof) {
      good = good && EVP_DigestFinalXOF(ctx_, out.data(), out.size()) == 1;
    } else {
      good = good && EVP_DigestFinal_ex(ctx_, out.data(), nullptr) == 1;
    }
    if (!good) {
      std::fill(out.begin(), out.end(), 0);
      Failed(name);
    }
  }

  void Failed(const char* what) {
    char reason[256] = "unknown error";
    if (unsigned long code = ERR_get_error(); code != 0)
      ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    error_ = fmt::format("libcrypto failed in {}: {}", what, reason);
  }

  EVP_MD_CTX* ctx_;
  std::string error_;
};

// ---- arithmetic modulo q, constant time ----

constexpr uint64_t kBarrettShift = 37;
constexpr uint64_t kBarrettMultiplier = (uint64_t{1} << kBarrettShift) / kQ;

// For x < 2q: x mod q.
uint16_t ReduceOnce(uint32_t x) {
  const uint32_t d = x - kQ;  // wraps (top bit set) when x < q
  const uint32_t mask = 0u - (d >> 31);
  return static_cast<uint16_t>(d + (kQ & mask));
}

// floor(x / q) for any 32-bit x. The Barrett estimate is at most one short.
uint32_t DivideByQ(uint32_t x) {
  uint32_t quotient = static_cast<uint32_t>((uint64_t{x} * kBarrettMultiplier) >> kBarrettShift);
  const uint32_t remainder = x - quotient * kQ;  // in [0, 2q)
  quotient += 1u ^ ((remainder - kQ) >> 31);
  return quotient;
}

uint16_t Reduce(uint32_t x) { return static_cast<uint16_t>(x - DivideByQ(x) * kQ); }
uint16_t Add(uint16_t a, uint16_t b) { return ReduceOnce(uint32_t{a} + b); }
uint16_t Sub(uint16_t a, uint16_t b) { return ReduceOnce(uint32_t{a} + kQ - b); }
uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

constexpr uint32_t PowModQ(uint32_t base, uint32_t exponent) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < exponent; ++i) r = r * base % kQ;
  return r;
}

constexpr uint32_t BitReverse7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta = 17, the primitive 256th root of unity mod q; tables in bit-reversed order.
constexpr auto kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(PowModQ(17, BitReverse7(i)));
  return z;
}();
constexpr auto kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i)
    g[i] = static_cast<uint16_t>(PowModQ(17, 2 * BitReverse7(i) + 1));
  return g;
}();
constexpr uint16_t kInverse128 = 3303;
static_assert(128 * kInverse128 % kQ == 1);

// ---- polynomials ----

void Ntt(Poly& f) {
  std::size_t k = 1;
  for (std::size_t len = 128; len >= 2; len /= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = kZetas[k++];
      for (std::size_t j = start; j < start + len; ++j) {
        const uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InverseNtt(Poly& f) {
  std::size_t k = 127;
  for (std::size_t len = 2; len <= 128; len *= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = kZetas[k--];
      for (std::size_t j = start; j < start + len; ++j) {
        const uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = Mul(c, kInverse128);
}

// Product in the NTT domain: 128 products of linear polynomials modulo X^2 - gamma_i.
Poly MultiplyNtts(const Poly& f, const Poly& g) {
  Poly h;
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1];
    const uint32_t b0 = g[2 * i], b1 = g[2 * i + 1];
    // Each term is below q^2, so the sums stay far below 2^32.
    h[2 * i] = Reduce(a0 * b0 + uint32_t{Mul(a1, b1)} * kGammas[i]);
    h[2 * i + 1] = Reduce(a0 * b1 + a1 * b0);
  }
  return h;
}

void AddTo(Poly& acc, const Poly& x) {
  for (std::size_t i = 0; i < kN; ++i) acc[i] = Add(acc[i], x[i]);
}

// Sum over j of a[j] * b[j], in the NTT domain.
Poly InnerProduct(const PolyVec& a, const PolyVec& b) {
  Poly sum{};
  for (std::size_t j = 0; j < kK; ++j) {
    Poly product = MultiplyNtts(a[j], b[j]);
    AddTo(sum, product);
    Wipe(product);
  }
  return sum;
}

PolyVec MultiplyMatrix(const Matrix& a, const PolyVec& v) {
  PolyVec r;
  for (std::size_t i = 0; i < kK; ++i) r[i] = InnerProduct(a[i], v);
  return r;
}

// ---- encoding and compression ----

// Packs 256 values of `bits` bits each, least significant bit first.
void ByteEncode(const Poly& f, int bits, std::span<uint8_t> out) {
  uint32_t acc = 0;
  int filled = 0;
  std::size_t o = 0;
  for (uint16_t c : f) {
    acc |= uint32_t{c} << filled;
    filled += bits;
    while (filled >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      filled -= 8;
    }
  }
}

// Unpacks 256 values of `bits` bits each; 12-bit values are returned unreduced.
void ByteDecode(std::span<const uint8_t> in, int bits, Poly& f) {
  const uint32_t mask = (1u << bits) - 1;
  uint32_t acc = 0;
  int filled = 0;
  std::size_t i = 0;
  for (auto& c : f) {
    while (filled < bits) {
      acc |= uint32_t{in[i++]} << filled;
      filled += 8;
    }
    c = static_cast<uint16_t>(acc & mask);
    acc >>= bits;
    filled -= bits;
  }
}

// ByteDecode_12 followed by the reduction mod q that turns any 12-bit value into a field element.
void DecodeVec(std::span<const uint8_t> in, PolyVec& v) {
  for (std::size_t i = 0; i < kK; ++i) {
    ByteDecode(in.subspan(i * kPolyBytes, kPolyBytes), 12, v[i]);
    for (auto& c : v[i]) c = ReduceOnce(c);
  }
}

void EncodeVec(const PolyVec& v, std::span<uint8_t> out) {
  for (std::size_t i = 0; i < kK; ++i)
    ByteEncode(v[i], 12, out.subspan(i * kPolyBytes, kPolyBytes));
}

// round(2^d / q * x) mod 2^d. As q is odd, adding floor(q/2) before dividing rounds correctly.
uint16_t Compress(uint16_t x, int d) {
  return static_cast<uint16_t>(DivideByQ((uint32_t{x} << d) + kQ / 2) & ((1u << d) - 1));
}

// round(q / 2^d * y).
uint16_t Decompress(uint16_t y, int d) {
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

void EncodeCompressed(const Poly& f, int d, std::span<uint8_t> out) {
  Poly compressed;
  for (std::size_t i = 0; i < kN; ++i) compressed[i] = Compress(f[i], d);
  ByteEncode(compressed, d, out);
  Wipe(compressed);
}

Poly DecodeDecompressed(std::span<const uint8_t> in, int d) {
  Poly f;
  ByteDecode(in, d, f);
  for (auto& c : f) c = Decompress(c, d);
  return f;
}

// The modulus check on an encapsulation key: every 12-bit value of t must be below q.
bool CoefficientsInRange(std::span<const uint8_t> encoded) {
  Poly f;
  for (std::size_t i = 0; i < kK; ++i) {
    ByteDecode(encoded.subspan(i * kPolyBytes, kPolyBytes), 12, f);
    if (std::any_of(f.begin(), f.end(), [](uint16_t c) { return c >= kQ; })) return false;
  }
  return true;
}

// ---- sampling ----

// SHAKE128 output that covers nearly all matrix entries; about 470 bytes are needed on average.
constexpr std::size_t kFirstSqueeze = 3 * 168;

// Rejection sampling of one NTT-domain polynomial from SHAKE128(rho || j || i). The inputs are
// public, so the data-dependent loop leaks nothing.
Poly SampleNtt(Sha3& sha3, Seed rho, uint8_t j, uint8_t i) {
  std::array<uint8_t, kSeed + 2> seed;
  std::copy(rho.begin(), rho.end(), seed.begin());
  seed[kSeed] = j;
  seed[kSeed + 1] = i;
  std::vector<uint8_t> stream(kFirstSqueeze);
  sha3.Shake128({seed}, stream);
  Poly a{};
  std::size_t count = 0;
  std::size_t pos = 0;
  while (count < kN && sha3.ok()) {
    if (pos + 3 > stream.size()) {
      // An XOF's longer output starts with the shorter one, so squeezing again continues at pos.
      stream.resize(2 * stream.size());
      sha3.Shake128({seed}, stream);
      continue;
    }
    const uint16_t d1 = stream[pos] | ((stream[pos + 1] & 0x0f) << 8);
    const uint16_t d2 = (stream[pos + 1] >> 4) | (stream[pos + 2] << 4);
    pos += 3;
    if (d1 < kQ) a[count++] = d1;
    if (d2 < kQ && count < kN) a[count++] = d2;
  }
  return a;
}

// A_hat, whose entry (i, j) is SampleNTT(rho || j || i), or its transpose.
Matrix SampleMatrix(Sha3& sha3, Seed rho, bool transposed) {
  Matrix a;
  for (uint8_t i = 0; i < kK; ++i) {
    for (uint8_t j = 0; j < kK; ++j)
      a[i][j] = transposed ? SampleNtt(sha3, rho, i, j) : SampleNtt(sha3, rho, j, i);
  }
  return a;
}

// Centred binomial distribution with eta = 2: each nibble of the bytes gives one coefficient,
// (bit0 + bit1) - (bit2 + bit3).
Poly SamplePolyCbd(std::span<const uint8_t, kCbdBytes> bytes) {
  Poly f;
  for (std::size_t i = 0; i < kN; ++i) {
    const uint32_t bits = (bytes[i / 2] >> (4 * (i % 2))) & 0x0f;
    const uint32_t x = (bits & 1) + ((bits >> 1) & 1);
    const uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    f[i] = ReduceOnce(x + kQ - y);
  }
  return f;
}

// CBD sample from PRF_eta(seed, nonce) = SHAKE256(seed || nonce).
Poly SampleNoise(Sha3& sha3, Seed seed, uint8_t nonce) {
  std::array<uint8_t, kCbdBytes> prf;
  WipeOnExit wipe(prf);
  const std::array<uint8_t, 1> n{nonce};
  sha3.Shake256({seed, n}, prf);
  return SamplePolyCbd(prf);
}

PolyVec SampleNoiseVec(Sha3& sha3, Seed seed, uint8_t& nonce) {
  PolyVec v;
  for (auto& p : v) p = SampleNoise(sha3, seed, nonce++);
  return v;
}

// ---- K-PKE, the inner public-key encryption ----

// Writes ek = ByteEncode_12(t_hat) || rho and dkPKE = ByteEncode_12(s_hat).
void PkeKeyGen(Sha3& sha3, Seed d, std::span<uint8_t, kMlKem768EncapsulationKeySize> ek,
               std::span<uint8_t, kVecBytes> dk_pke) {
  const std::array<uint8_t, 1> rank{kK};
  std::array<uint8_t, 2 * kSeed> rho_sigma;
  sha3.G({d, rank}, rho_sigma);
  const Seed rho(rho_sigma.data(), kSeed);
  const Seed sigma(rho_sigma.data() + kSeed, kSeed);

  const Matrix a = SampleMatrix(sha3, rho, false);
  uint8_t nonce = 0;
  PolyVec s = SampleNoiseVec(sha3, sigma, nonce);
  PolyVec e = SampleNoiseVec(sha3, sigma, nonce);
  WipeOnExit wipe(rho_sigma, s, e);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);

  PolyVec t = MultiplyMatrix(a, s);
  for (std::size_t i = 0; i < kK; ++i) AddTo(t[i], e[i]);

  EncodeVec(t, ek.first<kVecBytes>());
  std::copy(rho.begin(), rho.end(), ek.begin() + kVecBytes);
  EncodeVec(s, dk_pke);
}

// Encrypts the 32-byte message m with the randomness r. ek has passed the length check.
void PkeEncrypt(Sha3& sha3, std::span<const uint8_t, kMlKem768EncapsulationKeySize> ek, Seed m,
                Seed r, std::span<uint8_t, kMlKem768CiphertextSize> c) {
  PolyVec t;
  DecodeVec(ek.first<kVecBytes>(), t);
  const Seed rho = ek.subspan<kVecBytes, kSeed>();
  const Matrix a_transposed = SampleMatrix(sha3, rho, true);

  uint8_t nonce = 0;
  PolyVec y = SampleNoiseVec(sha3, r, nonce);
  PolyVec e1 = SampleNoiseVec(sha3, r, nonce);
  Poly e2 = SampleNoise(sha3, r, nonce);
  Poly mu;
  ByteDecode(m, 1, mu);
  for (auto& bit : mu) bit = Decompress(bit, 1);
  PolyVec u;
  Poly v;
  WipeOnExit wipe(y, e1, e2, mu, u, v);

  for (auto& p : y) Ntt(p);
  u = MultiplyMatrix(a_transposed, y);
  for (std::size_t i = 0; i < kK; ++i) {
    InverseNtt(u[i]);
    AddTo(u[i], e1[i]);
  }
  v = InnerProduct(t, y);
  InverseNtt(v);
  AddTo(v, e2);
  AddTo(v, mu);

  for (std::size_t i = 0; i < kK; ++i) {
    EncodeCompressed(u[i], kDu, c.subspan(i * kN * kDu / 8, kN * kDu / 8));
  }
  EncodeCompressed(v, kDv, c.subspan<kUBytes>());
}

void PkeDecrypt(std::span<const uint8_t, kVecBytes> dk_pke,
                std::span<const uint8_t, kMlKem768CiphertextSize> c, std::span<uint8_t, kSeed> m) {
  PolyVec u;
  for (std::size_t i = 0; i < kK; ++i) {
    u[i] = DecodeDecompressed(c.subspan(i * kN * kDu / 8, kN * kDu / 8), kDu);
    Ntt(u[i]);
  }
  const Poly v = DecodeDecompressed(c.subspan<kUBytes>(), kDv);
  PolyVec s;
  Poly w;
  WipeOnExit wipe(s, w);
  DecodeVec(dk_pke, s);

  w = InnerProduct(s, u);
  InverseNtt(w);
  for (std::size_t i = 0; i < kN; ++i) w[i] = Sub(v[i], w[i]);
  EncodeCompressed(w, 1, m);
}

// ---- constant-time helpers for implicit rejection ----

// 0xff when a == b, 0 otherwise, without a branch on the contents.
uint8_t EqualMask(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const uint32_t diff = static_cast<uint32_t>(CRYPTO_memcmp(a.data(), b.data(), a.size()));
  const uint32_t differs = ValueBarrier((diff | (0u - diff)) >> 31);
  return static_cast<uint8_t>(differs - 1);
}

// out = mask ? a : b, byte by byte.
void Select(uint8_t mask, std::span<const uint8_t> a, std::span<const uint8_t> b,
            std::span<uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = b[i] ^ ((a[i] ^ b[i]) & mask);
}

core::Status CheckEncapsulationKey(std::span<const uint8_t> ek) {
  if (ek.size() != kMlKem768EncapsulationKeySize) {
    return core::Fail(fmt::format("mlkem768: encapsulation key has wrong length {} (want {})",
                                  ek.size(), kMlKem768EncapsulationKeySize));
  }
  if (!CoefficientsInRange(ek.first(kVecBytes))) {
    return core::Fail(
        "mlkem768: encapsulation key fails the modulus check (a coefficient is >= 3329)");
  }
  return {};
}

}  // namespace

core::Result<MlKem768KeyPair> MlKem768KeyGenInternal(MlKem768Seed d, MlKem768Seed z) {
  Sha3 sha3;
  MlKem768KeyPair keys;
  const std::span<uint8_t, kMlKem768DecapsulationKeySize> dk = keys.dk.span();
  PkeKeyGen(sha3, d, keys.ek, dk.first<kVecBytes>());
  std::copy(keys.ek.begin(), keys.ek.end(), dk.begin() + kDkEkOffset);
  sha3.H({keys.ek}, dk.subspan<kDkHashOffset, kSeed>());
  std::copy(z.begin(), z.end(), dk.begin() + kDkZOffset);
  if (!sha3.ok()) return core::Fail("mlkem768: key generation: " + sha3.error());
  return keys;
}

core::Result<MlKem768KeyPair> MlKem768KeyGen() {
  SecretBytes<2 * kSeed> seeds;
  if (RAND_bytes(seeds.bytes.data(), static_cast<int>(seeds.bytes.size())) != 1) {
    return core::Fail("mlkem768: key generation: the random generator failed");
  }
  return MlKem768KeyGenInternal(seeds.span().first<kSeed>(), seeds.span().last<kSeed>());
}

core::Result<MlKem768Encapsulation> MlKem768EncapsInternal(std::span<const uint8_t> ek,
                                                           MlKem768Seed m) {
  if (auto ok = CheckEncapsulationKey(ek); !ok) return core::Fail(ok.error());
  const std::span<const uint8_t, kMlKem768EncapsulationKeySize> key(ek.data(), ek.size());

  Sha3 sha3;
  std::array<uint8_t, 2 * kSeed> m_h;  // m || H(ek)
  std::array<uint8_t, 2 * kSeed> k_r;  // (K, r) = G(m || H(ek))
  WipeOnExit wipe(m_h, k_r);
  std::copy(m.begin(), m.end(), m_h.begin());
  sha3.H({key}, std::span(m_h).last<kSeed>());
  sha3.G({m_h}, k_r);

  MlKem768Encapsulation out;
  std::copy_n(k_r.begin(), kSeed, out.shared_secret.bytes.begin());
  PkeEncrypt(sha3, key, m, std::span(k_r).last<kSeed>(), out.ciphertext);
  if (!sha3.ok()) return core::Fail("mlkem768: encapsulation: " + sha3.error());
  return out;
}

core::Result<MlKem768Encapsulation> MlKem768Encaps(std::span<const uint8_t> ek) {
  SecretBytes<kSeed> m;
  if (RAND_bytes(m.bytes.data(), static_cast<int>(m.bytes.size())) != 1) {
    return core::Fail("mlkem768: encapsulation: the random generator failed");
  }
  return MlKem768EncapsInternal(ek, m.span());
}

core::Result<MlKem768SharedSecret> MlKem768Decaps(std::span<const uint8_t> dk,
                                                  std::span<const uint8_t> ciphertext) {
  if (ciphertext.size() != kMlKem768CiphertextSize) {
    return core::Fail(fmt::format("mlkem768: ciphertext has wrong length {} (want {})",
                                  ciphertext.size(), kMlKem768CiphertextSize));
  }
  if (dk.size() != kMlKem768DecapsulationKeySize) {
    return core::Fail(fmt::format("mlkem768: decapsulation key has wrong length {} (want {})",
                                  dk.size(), kMlKem768DecapsulationKeySize));
  }
  const std::span<const uint8_t, kMlKem768CiphertextSize> c(ciphertext.data(), ciphertext.size());
  const auto dk_pke = dk.first<kVecBytes>();
  const auto ek = dk.subspan<kDkEkOffset, kMlKem768EncapsulationKeySize>();
  const auto h = dk.subspan<kDkHashOffset, kSeed>();
  const auto z = dk.subspan<kDkZOffset, kSeed>();

  Sha3 sha3;
  std::array<uint8_t, kSeed> ek_hash;
  sha3.H({ek}, ek_hash);
  if (sha3.ok() && !std::equal(ek_hash.begin(), ek_hash.end(), h.begin())) {
    return core::Fail(
        "mlkem768: decapsulation key is corrupt (its stored hash does not match its encapsulation "
        "key)");
  }

  std::array<uint8_t, 2 * kSeed> m_h;  // m' || h
  std::array<uint8_t, 2 * kSeed> k_r;  // (K', r') = G(m' || h)
  MlKem768SharedSecret rejection;      // K_bar = J(z || c)
  std::array<uint8_t, kMlKem768CiphertextSize> reencrypted;
  WipeOnExit wipe(m_h, k_r, reencrypted);

  PkeDecrypt(dk_pke, c, std::span(m_h).first<kSeed>());
  std::copy(h.begin(), h.end(), m_h.begin() + kSeed);
  sha3.G({m_h}, k_r);
  sha3.Shake256({z, c}, rejection.bytes);
  PkeEncrypt(sha3, ek, std::span(m_h).first<kSeed>(), std::span(k_r).last<kSeed>(), reencrypted);

  MlKem768SharedSecret k;
  Select(EqualMask(c, reencrypted), std::span(k_r).first<kSeed>(), rejection.bytes, k.bytes);
  if (!sha3.ok()) return core::Fail("mlkem768: decapsulation: " + sha3.error());
  return k;
}

}  // namespace hushway::quic
