#include "engine/quic/first_flight.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "engine/quic/byte_reader.h"
#include "engine/quic/key_schedule.h"

namespace hushway::quic {
namespace {

constexpr std::size_t kSampleLength = 16;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

core::Error Bad(std::size_t datagram, std::string_view what) {
  return core::Error(fmt::format("first flight: datagram {}: {}", datagram + 1, what));
}

struct ClientInitialKeys {
  PacketKeys keys;
  explicit ClientInitialKeys(std::span<const uint8_t> dcid)
      : keys(DerivePacketKeys(InitialSuite(), DeriveInitialSecrets(dcid).client.span())) {}
};

bool Mask(const ClientInitialKeys& k, std::span<const uint8_t> sample, uint8_t out[16]) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k.keys.hp.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out, &len, sample.data(), kSampleLength) == 1;
}

bool Open(const ClientInitialKeys& k, uint64_t pn, std::span<const uint8_t> aad,
          std::span<const uint8_t> sealed, std::vector<uint8_t>& plain) {
  if (sealed.size() < kAeadTagLength) return false;
  uint8_t nonce[kAeadNonceLength];
  std::copy(k.keys.iv.span().begin(), k.keys.iv.span().end(), nonce);
  for (int i = 0; i < 8; ++i) nonce[kAeadNonceLength - 1 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  const std::size_t n = sealed.size() - kAeadTagLength;
  plain.resize(n);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  return ctx &&
         EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, k.keys.key.data(), nonce) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagLength,
                             const_cast<uint8_t*>(sealed.data() + n)) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &len) == 1;
}

// The frames of one Initial payload; CRYPTO data goes into `crypto` by offset.
core::Status ReadFrames(std::size_t d, std::span<const uint8_t> payload, InitialPacketInfo& info,
                        std::map<uint64_t, std::vector<uint8_t>>& crypto) {
  ByteReader r(payload);
  while (!r.empty()) {
    uint64_t type = 0;
    if (!r.Varint(type)) return core::Fail(Bad(d, "truncated frame type"));
    switch (type) {
      case 0x00:
        ++info.padding_bytes;
        if (info.frames.empty() || info.frames.back().kind != InitialFrame::Kind::kPadding) {
          ++info.padding_runs;
          info.frames.push_back({.kind = InitialFrame::Kind::kPadding});
        }
        ++info.frames.back().length;
        break;
      case 0x01:
        ++info.ping_frames;
        info.frames.push_back({.kind = InitialFrame::Kind::kPing});
        break;
      case 0x06: {
        uint64_t offset = 0, length = 0;
        std::span<const uint8_t> data;
        if (!r.Varint(offset) || !r.Varint(length) || !r.Bytes(length, data)) {
          return core::Fail(Bad(d, "malformed CRYPTO frame"));
        }
        if (offset > (1u << 20)) return core::Fail(Bad(d, "CRYPTO offset out of range"));
        ++info.crypto_frames;
        info.crypto_bytes += data.size();
        info.frames.push_back(
            {.kind = InitialFrame::Kind::kCrypto, .offset = offset, .length = data.size()});
        crypto[offset].assign(data.begin(), data.end());
        break;
      }
      default:
        return core::Fail(Bad(d, fmt::format("frame type {:#x} in a client's first Initial", type)));
    }
  }
  return {};
}

// The handshake message starting at offset 0, once the CRYPTO data covers all of it.
std::optional<std::vector<uint8_t>> Assemble(const std::map<uint64_t, std::vector<uint8_t>>& crypto) {
  std::vector<uint8_t> out;
  for (const auto& [offset, data] : crypto) {
    if (offset > out.size()) break;
    const std::size_t skip = out.size() - offset;
    if (skip < data.size()) out.insert(out.end(), data.begin() + static_cast<long>(skip), data.end());
  }
  if (out.size() < 4) return std::nullopt;
  const std::size_t length = std::size_t{out[1]} << 16 | std::size_t{out[2]} << 8 | out[3];
  if (out.size() < 4 + length) return std::nullopt;
  out.resize(4 + length);
  return out;
}

}  // namespace

core::Result<FirstFlight> DecodeFirstFlight(std::span<const std::vector<uint8_t>> datagrams) {
  FirstFlight flight;
  std::optional<ClientInitialKeys> keys;
  std::map<uint64_t, std::vector<uint8_t>> crypto;
  for (std::size_t d = 0; d < datagrams.size(); ++d) {
    const std::vector<uint8_t>& dg = datagrams[d];
    flight.datagram_sizes.push_back(dg.size());
    ByteReader r(dg);
    while (!r.empty()) {
      const std::size_t start = dg.size() - r.remaining();
      uint8_t first = 0;
      uint32_t version = 0;
      ByteReader dcid, scid;
      uint64_t token_length = 0, length = 0;
      std::span<const uint8_t> token, rest;
      if (!r.U8(first) || !r.U32(version) || !r.Prefixed8(dcid) || !r.Prefixed8(scid)) {
        return core::Fail(Bad(d, "truncated long header"));
      }
      if ((first & 0xc0) != 0xc0 || ((first >> 4) & 0x03) != 0) {
        return core::Fail(Bad(d, fmt::format("not an Initial packet (first byte {:#04x})", first)));
      }
      if (version != 1) return core::Fail(Bad(d, fmt::format("version {:#x}, not 1", version)));
      if (dcid.remaining() > 20 || scid.remaining() > 20) {
        return core::Fail(Bad(d, "connection id longer than 20 bytes"));
      }
      if (!r.Varint(token_length) || !r.Bytes(token_length, token) || !r.Varint(length) ||
          !r.Bytes(length, rest)) {
        return core::Fail(Bad(d, "truncated Initial packet"));
      }
      const std::size_t pn_offset = dg.size() - r.remaining() - length;
      if (!keys) {
        flight.version = version;
        flight.dcid.assign(dcid.rest().begin(), dcid.rest().end());
        flight.scid.assign(scid.rest().begin(), scid.rest().end());
        flight.token.assign(token.begin(), token.end());
        keys.emplace(flight.dcid);
      } else if (!std::equal(dcid.rest().begin(), dcid.rest().end(), flight.dcid.begin(),
                             flight.dcid.end())) {
        return core::Fail(Bad(d, "destination connection id changed"));
      }
      if (length < 4 + kSampleLength) return core::Fail(Bad(d, "Initial packet too short to sample"));

      // Header protection: the mask hides the low bits of the first byte and the packet number.
      uint8_t mask[16];
      if (!Mask(*keys, std::span(dg).subspan(pn_offset + 4, kSampleLength), mask)) {
        return core::Fail(Bad(d, "header protection failed"));
      }
      std::vector<uint8_t> header(dg.begin() + static_cast<long>(start),
                                  dg.begin() + static_cast<long>(pn_offset));
      header[0] ^= mask[0] & 0x0f;
      const std::size_t pn_length = (header[0] & 0x03) + 1;
      uint64_t pn = 0;
      for (std::size_t i = 0; i < pn_length; ++i) {
        const uint8_t b = dg[pn_offset + i] ^ mask[1 + i];
        header.push_back(b);
        pn = pn << 8 | b;
      }
      std::vector<uint8_t> payload;
      if (!Open(*keys, pn, header, rest.subspan(pn_length), payload)) {
        return core::Fail(Bad(d, "Initial packet does not decrypt with the client's keys"));
      }
      InitialPacketInfo info;
      info.datagram = d;
      info.size = pn_offset + length - start;
      info.packet_number = pn;
      if (auto ok = ReadFrames(d, payload, info, crypto); !ok) return core::Fail(ok.error());
      flight.packets.push_back(info);
    }
    if (auto hello = Assemble(crypto)) {
      flight.client_hello = std::move(*hello);
      return flight;
    }
  }
  return core::Fail("first flight: the datagrams end before the ClientHello does");
}

}  // namespace hushway::quic
