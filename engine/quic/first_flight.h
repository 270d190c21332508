// Takes apart a QUIC client's first flight as it appears on the wire: the Initial packets in
// the first datagrams, their header protection removed and their payload decrypted with the
// keys anyone can derive from the destination connection id, the frames read and the CRYPTO
// data put back together into the ClientHello. Used by the capture tests and by
// `hushway fingerprint --quic`.
//
// It reads only what the datagrams hold and fails, naming the field, on anything that is not
// a well-formed version 1 Initial packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace hushway::quic {

// One frame of an Initial packet as laid out on the wire; PADDING bytes in a row are one run.
struct InitialFrame {
  enum class Kind { kPadding, kPing, kCrypto };
  Kind kind = Kind::kPadding;
  uint64_t offset = 0;     // CRYPTO: where its data starts in the handshake stream
  std::size_t length = 0;  // CRYPTO: its data; PADDING: the run's bytes
};

struct InitialPacketInfo {
  std::size_t datagram = 0;        // which datagram carried it
  std::size_t size = 0;            // the whole packet on the wire
  uint64_t packet_number = 0;
  std::size_t crypto_frames = 0;
  std::size_t crypto_bytes = 0;
  std::size_t ping_frames = 0;
  std::size_t padding_bytes = 0;
  std::size_t padding_runs = 0;
  std::vector<InitialFrame> frames;  // in the order sent
};

struct FirstFlight {
  std::vector<std::size_t> datagram_sizes;
  uint32_t version = 0;
  std::vector<uint8_t> dcid;
  std::vector<uint8_t> scid;
  std::vector<uint8_t> token;
  std::vector<InitialPacketInfo> packets;
  std::vector<uint8_t> client_hello;  // the handshake message, header included
};

// `datagrams` are the client's datagrams in the order sent; those after the ClientHello is
// complete are ignored.
core::Result<FirstFlight> DecodeFirstFlight(std::span<const std::vector<uint8_t>> datagrams);

}  // namespace hushway::quic
