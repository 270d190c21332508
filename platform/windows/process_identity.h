// Who "this program" is to the kill switch: its executable (for the application identifier)
// and the identity it runs under, as a security descriptor that grants
// FWP_ACTRL_MATCH_FILTER to one SID. As a service with its own service SID that SID is the
// service's, so another user's copy of the same executable does not match; otherwise it is
// the token's user.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace hushway::platform::windows::wfp {

class ProcessIdentity {
 public:
  virtual ~ProcessIdentity() = default;
  // The running executable's full path.
  virtual core::Result<std::string> ExecutablePath() = 0;
  // A self-relative security descriptor whose DACL grants FWP_ACTRL_MATCH_FILTER to the
  // identity SID.
  virtual core::Result<std::vector<std::uint8_t>> IdentityDescriptor() = 0;
};

// One entry of the token's groups: its attributes and its SID in binary form.
struct TokenGroup {
  std::uint32_t attributes = 0;
  std::vector<std::uint8_t> sid;
};

// The service SID among the token's groups: the first group whose attributes are exactly
// enabled, enabled by default and owner (14) and whose SID is a valid NT-authority SID with at
// least six sub-authorities, the first being 80 (SECURITY_SERVICE_ID_BASE_RID). None when the
// process does not run as a service with its own SID.
std::optional<std::size_t> ServiceSidGroup(std::span<const TokenGroup> groups);

// The process's identity (Windows only, process_identity_win.cc).
ProcessIdentity& SystemIdentity();

}  // namespace hushway::platform::windows::wfp
