// QUIC transport parameters (the TLS extension 0x39): the client's, written from a profile in
// random order, and anyone's, parsed into the list as sent plus checked values.
//
// The parser checks the framing (every id and length a well-formed variable-length integer,
// every value inside the input, no id twice) and the form of the parameters it knows (an
// integer that fills its value exactly, connection ids of at most 20 bytes, a 16-byte reset
// token, version information in whole versions, limits the protocol sets). It never reads
// outside its input. Whether a parameter is allowed from this sender is the caller's business.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/quic/profile.h"

namespace hushway::quic {

struct TransportParam {
  uint64_t id = 0;
  std::vector<uint8_t> value;
};

struct VersionInfo {
  uint32_t chosen = 0;
  std::vector<uint32_t> available;  // in the order sent
};

struct TransportParams {
  std::vector<TransportParam> entries;  // in wire order

  const TransportParam* Find(uint64_t id) const;
  // The value of an integer parameter; nullopt when absent.
  std::optional<uint64_t> Integer(uint64_t id) const;
  std::vector<uint64_t> Ids() const;
};

core::Result<TransportParams> ParseTransportParams(std::span<const uint8_t> bytes);

// The version_information value (id 0x11, or 0xff73db in its draft form).
core::Result<VersionInfo> ParseVersionInfo(std::span<const uint8_t> value);

// GREASE ids are 31*N+27.
bool IsGreaseParam(uint64_t id);
// Reserved versions have the form 0x?a?a?a?a.
bool IsReservedVersion(uint32_t version);
// "max_idle_timeout", "GREASE", or "0x1234" for ids without a name.
std::string TransportParamName(uint64_t id);

// The client's parameters for `profile`: every entry of its table, in a fresh random order,
// with the GREASE parameter and the reserved version drawn at random.
std::vector<uint8_t> EncodeClientTransportParams(const Profile& profile,
                                                 uint64_t idle_timeout_ms);

}  // namespace hushway::quic
