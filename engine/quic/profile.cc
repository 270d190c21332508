#include "engine/quic/profile.h"

#include <array>

#include <fmt/format.h>

namespace hushway::quic {
namespace {

constexpr uint16_t kSuites[] = {0x1301, 0x1302, 0x1303};
constexpr uint16_t kSignatureAlgorithms[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805,
                                             0x0501, 0x0806, 0x0601, 0x0201};
constexpr uint16_t kCompression[] = {kBrotli};

constexpr uint16_t kExtensions115[] = {
    ext::kServerName,         ext::kSupportedGroups,     ext::kSignatureAlgorithms,
    ext::kAlpn,               ext::kCompressCertificate, ext::kSupportedVersions,
    ext::kPskKeyExchangeModes, ext::kKeyShare,           ext::kQuicTransportParameters,
    ext::kApplicationSettingsOld};
constexpr uint16_t kExtensions146[] = {
    ext::kServerName,          ext::kSupportedGroups,     ext::kSignatureAlgorithms,
    ext::kAlpn,                ext::kCompressCertificate, ext::kSupportedVersions,
    ext::kPskKeyExchangeModes, ext::kKeyShare,            ext::kQuicTransportParameters,
    ext::kApplicationSettings, ext::kEncryptedClientHello};

constexpr uint16_t kGroups115[] = {0x001d, 0x0017, 0x0018};
constexpr uint16_t kGroups146[] = {0x11ec, 0x001d, 0x0017, 0x0018};
constexpr uint16_t kShares115[] = {0x001d};
constexpr uint16_t kShares146[] = {0x11ec, 0x001d};
constexpr uint16_t kEchPayloadSizes[] = {144, 176, 208, 240};

constexpr ParamSpec kParams115[] = {
    {tp::kMaxIdleTimeout, ParamKind::kIdleTimeout},
    {tp::kMaxUdpPayloadSize, ParamKind::kVarint, 1472},
    {tp::kInitialMaxData, ParamKind::kVarint, 15728640},
    {tp::kInitialMaxStreamDataBidiLocal, ParamKind::kVarint, 6291456},
    {tp::kInitialMaxStreamDataBidiRemote, ParamKind::kVarint, 6291456},
    {tp::kInitialMaxStreamDataUni, ParamKind::kVarint, 6291456},
    {tp::kInitialMaxStreamsBidi, ParamKind::kVarint, 100},
    {tp::kInitialMaxStreamsUni, ParamKind::kVarint, 103},
    {tp::kInitialSourceConnectionId, ParamKind::kEmpty},
    {tp::kMaxDatagramFrameSize, ParamKind::kVarint, 65536},
    {0, ParamKind::kGrease},
    {tp::kGoogleQuicVersion, ParamKind::kU32, kQuicVersion1},
    {kVersionInformationDraft, ParamKind::kVersionInfo},
};
constexpr ParamSpec kParams146[] = {
    {tp::kMaxIdleTimeout, ParamKind::kIdleTimeout},
    {tp::kMaxUdpPayloadSize, ParamKind::kVarint, 1472},
    {tp::kInitialMaxData, ParamKind::kVarint, 15728640},
    {tp::kInitialMaxStreamDataBidiLocal, ParamKind::kVarint, 6291456},
    {tp::kInitialMaxStreamDataBidiRemote, ParamKind::kVarint, 6291456},
    {tp::kInitialMaxStreamDataUni, ParamKind::kVarint, 6291456},
    {tp::kInitialMaxStreamsBidi, ParamKind::kVarint, 100},
    {tp::kInitialMaxStreamsUni, ParamKind::kVarint, 103},
    {tp::kInitialSourceConnectionId, ParamKind::kEmpty},
    {tp::kMaxDatagramFrameSize, ParamKind::kVarint, 65536},
    {0, ParamKind::kGrease},
    {kVersionInformation, ParamKind::kVersionInfo},
};

constexpr Profile Chrome115(std::string_view version, IpFamily family, std::size_t size) {
  return Profile{
      .name = "chrome115",
      .client = "Chrome",
      .version = version,
      .family = family,
      .initial_datagram_size = size,
      .cipher_suites = kSuites,
      .extensions = kExtensions115,
      .supported_groups = kGroups115,
      .key_share_groups = kShares115,
      .signature_algorithms = kSignatureAlgorithms,
      .certificate_compression = kCompression,
      .ech_payload_sizes = {},
      .transport_params = kParams115,
  };
}

constexpr Profile Chrome146(std::string_view version, IpFamily family, std::size_t size) {
  return Profile{
      .name = "chrome146",
      .client = "Chrome",
      .version = version,
      .family = family,
      .initial_datagram_size = size,
      .cipher_suites = kSuites,
      .extensions = kExtensions146,
      .supported_groups = kGroups146,
      .key_share_groups = kShares146,
      .signature_algorithms = kSignatureAlgorithms,
      .certificate_compression = kCompression,
      .ech_payload_sizes = kEchPayloadSizes,
      .transport_params = kParams146,
  };
}

constexpr std::size_t kInitialV4 = 1250;
constexpr std::size_t kInitialV6 = 1230;

constexpr std::array<Profile, 4> kProfiles = {
    Chrome115("115", IpFamily::kV4, kInitialV4),
    Chrome115("115_ip6", IpFamily::kV6, kInitialV6),
    Chrome146("146", IpFamily::kV4, kInitialV4),
    Chrome146("146_ip6", IpFamily::kV6, kInitialV6),
};

}  // namespace

core::Result<const Profile*> FindProfile(std::string_view name, IpFamily family) {
  for (const Profile& p : kProfiles) {
    if (p.name == name && p.family == family) return &p;
  }
  return core::Fail(fmt::format("quic: unknown client profile \"{}\"", name));
}

core::Result<const Profile*> FindClientProfile(std::string_view client, std::string_view version) {
  for (const Profile& p : kProfiles) {
    if (p.client == client && p.version == version) return &p;
  }
  return core::Fail(fmt::format("quic: unknown client profile {} {}", client, version));
}

std::span<const Profile> AllProfiles() { return kProfiles; }

bool ProfileParam(const Profile& profile, uint64_t id, uint64_t& value) {
  for (const ParamSpec& p : profile.transport_params) {
    if (p.kind == ParamKind::kVarint && p.id == id) {
      value = p.value;
      return true;
    }
  }
  return false;
}

}  // namespace hushway::quic
