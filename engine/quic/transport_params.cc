#include "engine/quic/transport_params.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/quic/byte_reader.h"
#include "engine/quic/byte_writer.h"
#include "engine/quic/random.h"

namespace hushway::quic {
namespace {

constexpr std::size_t kMaxCidLength = 20;
constexpr std::size_t kResetTokenLength = 16;

core::Error Malformed(uint64_t id, std::string_view what) {
  return core::Error(fmt::format("transport parameters: {} {}", TransportParamName(id), what));
}

// A value that must be exactly one variable-length integer.
core::Result<uint64_t> IntegerValue(const TransportParam& p) {
  ByteReader r(p.value);
  uint64_t v = 0;
  if (!r.Varint(v) || !r.empty()) return core::Fail(Malformed(p.id, "is not one integer"));
  return v;
}

core::Status CheckKnown(const TransportParam& p) {
  using namespace tp;
  switch (p.id) {
    case kOriginalDestinationConnectionId:
    case kInitialSourceConnectionId:
    case kRetrySourceConnectionId:
      if (p.value.size() > kMaxCidLength) return core::Fail(Malformed(p.id, "is too long"));
      return {};
    case kStatelessResetToken:
      if (p.value.size() != kResetTokenLength) {
        return core::Fail(Malformed(p.id, "is not 16 bytes"));
      }
      return {};
    case kDisableActiveMigration:
    case kGreaseQuicBit:
      if (!p.value.empty()) return core::Fail(Malformed(p.id, "is not empty"));
      return {};
    case kPreferredAddress:
      // IPv4 4+2, IPv6 16+2, a connection id of 1 to 20 bytes with its length, a reset token.
      if (p.value.size() < 4 + 2 + 16 + 2 + 1 + 1 + kResetTokenLength) {
        return core::Fail(Malformed(p.id, "is too short"));
      }
      return {};
    case kGoogleQuicVersion:
      if (p.value.size() != 4) return core::Fail(Malformed(p.id, "is not 4 bytes"));
      return {};
    case kVersionInformation:
    case kVersionInformationDraft:
      if (auto v = ParseVersionInfo(p.value); !v) return core::Fail(v.error());
      return {};
    case kMaxIdleTimeout:
    case kInitialMaxData:
    case kInitialMaxStreamDataBidiLocal:
    case kInitialMaxStreamDataBidiRemote:
    case kInitialMaxStreamDataUni:
    case kMaxDatagramFrameSize:
      if (auto v = IntegerValue(p); !v) return core::Fail(v.error());
      return {};
    default:
      break;
  }
  // Integers with limits of their own.
  struct Limit {
    uint64_t id;
    uint64_t min;
    uint64_t max;
  };
  static constexpr Limit kLimits[] = {
      {kMaxUdpPayloadSize, 1200, 65527},
      {kInitialMaxStreamsBidi, 0, uint64_t{1} << 60},
      {kInitialMaxStreamsUni, 0, uint64_t{1} << 60},
      {kAckDelayExponent, 0, 20},
      {kMaxAckDelay, 0, (uint64_t{1} << 14) - 1},
      {kActiveConnectionIdLimit, 2, UINT64_MAX},
  };
  for (const Limit& l : kLimits) {
    if (l.id != p.id) continue;
    auto v = IntegerValue(p);
    if (!v) return core::Fail(v.error());
    if (*v < l.min || *v > l.max) {
      return core::Fail(Malformed(p.id, fmt::format("has the invalid value {}", *v)));
    }
  }
  return {};
}

void WriteParam(ByteWriter& w, uint64_t id, std::span<const uint8_t> value) {
  w.Varint(id);
  w.Varint(value.size());
  w.Bytes(value);
}

std::vector<uint8_t> VarintBytes(uint64_t v) {
  ByteWriter w;
  w.Varint(v);
  return w.Take();
}

uint32_t RandomReservedVersion() {
  uint8_t nibbles[4];
  RandomBytes(nibbles);
  uint32_t v = 0;
  for (uint8_t n : nibbles) v = v << 8 | (static_cast<uint32_t>(n & 0xf0) | 0x0a);
  return v;
}

std::vector<uint8_t> VersionInfoValue() {
  std::vector<uint32_t> available = {kQuicVersion1};
  available.insert(available.begin() + static_cast<std::ptrdiff_t>(RandomBelow(2)),
                   RandomReservedVersion());
  ByteWriter w;
  w.U32(kQuicVersion1);
  for (uint32_t v : available) w.U32(v);
  return w.Take();
}

TransportParam GreaseParam() {
  TransportParam p;
  // Any id of the form that still fits a variable-length integer.
  p.id = 31 * RandomBelow(((uint64_t{1} << 62) - 27) / 31) + 27;
  p.value.resize(RandomBelow(16));
  RandomBytes(p.value);
  return p;
}

}  // namespace

const TransportParam* TransportParams::Find(uint64_t id) const {
  for (const TransportParam& p : entries) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::optional<uint64_t> TransportParams::Integer(uint64_t id) const {
  const TransportParam* p = Find(id);
  if (p == nullptr) return std::nullopt;
  auto v = IntegerValue(*p);
  if (!v) return std::nullopt;
  return *v;
}

std::vector<uint64_t> TransportParams::Ids() const {
  std::vector<uint64_t> ids;
  for (const TransportParam& p : entries) ids.push_back(p.id);
  return ids;
}

core::Result<TransportParams> ParseTransportParams(std::span<const uint8_t> bytes) {
  TransportParams out;
  ByteReader r(bytes);
  while (!r.empty()) {
    uint64_t id = 0;
    uint64_t length = 0;
    std::span<const uint8_t> value;
    if (!r.Varint(id)) return core::Fail("transport parameters: truncated parameter id");
    if (!r.Varint(length) || !r.Bytes(length, value)) {
      return core::Fail(Malformed(id, "runs past the end"));
    }
    if (out.Find(id) != nullptr) return core::Fail(Malformed(id, "appears twice"));
    TransportParam p{id, std::vector<uint8_t>(value.begin(), value.end())};
    if (auto ok = CheckKnown(p); !ok) return core::Fail(ok.error());
    out.entries.push_back(std::move(p));
  }
  return out;
}

core::Result<VersionInfo> ParseVersionInfo(std::span<const uint8_t> value) {
  if (value.size() < 4 || value.size() % 4 != 0) {
    return core::Fail("transport parameters: version_information is not a list of versions");
  }
  ByteReader r(value);
  VersionInfo info;
  r.U32(info.chosen);
  while (!r.empty()) {
    uint32_t v = 0;
    r.U32(v);
    info.available.push_back(v);
  }
  if (info.chosen == 0) {
    return core::Fail("transport parameters: version_information chooses version 0");
  }
  return info;
}

bool IsGreaseParam(uint64_t id) { return id >= 27 && (id - 27) % 31 == 0; }

bool IsReservedVersion(uint32_t version) { return (version & 0x0f0f0f0f) == 0x0a0a0a0a; }

std::string TransportParamName(uint64_t id) {
  struct Name {
    uint64_t id;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {tp::kOriginalDestinationConnectionId, "original_destination_connection_id"},
      {tp::kMaxIdleTimeout, "max_idle_timeout"},
      {tp::kStatelessResetToken, "stateless_reset_token"},
      {tp::kMaxUdpPayloadSize, "max_udp_payload_size"},
      {tp::kInitialMaxData, "initial_max_data"},
      {tp::kInitialMaxStreamDataBidiLocal, "initial_max_stream_data_bidi_local"},
      {tp::kInitialMaxStreamDataBidiRemote, "initial_max_stream_data_bidi_remote"},
      {tp::kInitialMaxStreamDataUni, "initial_max_stream_data_uni"},
      {tp::kInitialMaxStreamsBidi, "initial_max_streams_bidi"},
      {tp::kInitialMaxStreamsUni, "initial_max_streams_uni"},
      {tp::kAckDelayExponent, "ack_delay_exponent"},
      {tp::kMaxAckDelay, "max_ack_delay"},
      {tp::kDisableActiveMigration, "disable_active_migration"},
      {tp::kPreferredAddress, "preferred_address"},
      {tp::kActiveConnectionIdLimit, "active_connection_id_limit"},
      {tp::kInitialSourceConnectionId, "initial_source_connection_id"},
      {tp::kRetrySourceConnectionId, "retry_source_connection_id"},
      {kVersionInformation, "version_information"},
      {tp::kMaxDatagramFrameSize, "max_datagram_frame_size"},
      {tp::kGreaseQuicBit, "grease_quic_bit"},
      {tp::kGoogleQuicVersion, "google_quic_version"},
      {kVersionInformationDraft, "version_information (draft)"},
  };
  for (const Name& n : kNames) {
    if (n.id == id) return n.name;
  }
  if (IsGreaseParam(id)) return "GREASE";
  return fmt::format("{:#x}", id);
}

std::vector<uint8_t> EncodeClientTransportParams(const Profile& profile,
                                                 uint64_t idle_timeout_ms) {
  std::vector<TransportParam> params;
  for (const ParamSpec& spec : profile.transport_params) {
    switch (spec.kind) {
      case ParamKind::kVarint:
        params.push_back({spec.id, VarintBytes(spec.value)});
        break;
      case ParamKind::kIdleTimeout:
        params.push_back({spec.id, VarintBytes(idle_timeout_ms)});
        break;
      case ParamKind::kEmpty:
        params.push_back({spec.id, {}});
        break;
      case ParamKind::kU32: {
        ByteWriter w;
        w.U32(spec.value);
        params.push_back({spec.id, w.Take()});
        break;
      }
      case ParamKind::kVersionInfo:
        params.push_back({spec.id, VersionInfoValue()});
        break;
      case ParamKind::kGrease:
        params.push_back(GreaseParam());
        break;
    }
  }
  Shuffle(params);
  ByteWriter w;
  for (const TransportParam& p : params) WriteParam(w, p.id, p.value);
  return w.Take();
}

}  // namespace hushway::quic
