#include "platform/windows/process_identity.h"

namespace hushway::platform::windows::wfp {
namespace {

constexpr std::uint32_t kEnabledDefaultOwner =
    0x4 | 0x2 | 0x8;  // SE_GROUP_ENABLED, ..._BY_DEFAULT, SE_GROUP_OWNER
constexpr std::uint8_t kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
constexpr std::uint32_t kServiceIdBaseRid = 80;

// A binary SID: revision 1, the count of sub-authorities, a 6-byte big-endian identifier
// authority, then each sub-authority as a little-endian 32-bit number.
bool IsServiceSid(std::span<const std::uint8_t> sid) {
  if (sid.size() < 8 || sid[0] != 1 || sid[1] > 15) return false;
  const std::size_t count = sid[1];
  if (sid.size() != 8 + 4 * count || count < 6) return false;
  if (!std::equal(sid.begin() + 2, sid.begin() + 8, std::begin(kNtAuthority))) return false;
  const std::uint32_t first = std::uint32_t{sid[8]} | std::uint32_t{sid[9]} << 8 |
                              std::uint32_t{sid[10]} << 16 | std::uint32_t{sid[11]} << 24;
  return first == kServiceIdBaseRid;
}

}  // namespace

std::optional<std::size_t> ServiceSidGroup(std::span<const TokenGroup> groups) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].attributes == kEnabledDefaultOwner && IsServiceSid(groups[i].sid)) return i;
  }
  return std::nullopt;
}

}  // namespace hushway::platform::windows::wfp
