// The service's entries for the client's check on the real objects of this process (under Wine
// on the build machine): each DACL gains the interactive users' entry with exactly its right,
// and every entry that was there before stays.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/pipe_client_check.h"
#include "platform/windows/server_check_access.h"
#include "platform/windows/wide_text.h"

namespace hushway::platform::windows {
namespace {

using Entries = std::vector<std::string>;  // "allow MASK SID", sorted

// The DACL of `object` as its entries; none when the object has no DACL.
std::optional<Entries> DaclOf(OwnObject object) {
  HANDLE handle = GetCurrentProcess();
  HANDLE token = nullptr;
  if (object == OwnObject::kPrimaryToken) {
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), READ_CONTROL, &token)) << GetLastError();
    handle = token;
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &dacl, nullptr, &sd);
  if (token != nullptr) CloseHandle(token);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  std::optional<Entries> out;
  if (rc == ERROR_SUCCESS && dacl != nullptr) {
    out.emplace();
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) break;
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
        out->push_back(fmt::format("type {}", allowed->Header.AceType));
        continue;
      }
      LPWSTR sid = nullptr;
      ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &sid);
      out->push_back(fmt::format("allow {:#x} {}", allowed->Mask, sid ? Narrow(sid) : "?"));
      LocalFree(sid);
    }
    std::sort(out->begin(), out->end());
  }
  LocalFree(sd);
  return out;
}

TEST(ServerCheckAccess, EachDaclGainsTheInteractiveUsersEntryAndKeepsItsOwn) {
  const struct {
    OwnObject object;
    std::uint32_t rights;
  } cases[] = {
      {OwnObject::kProcess, kProcessQueryLimitedInformation},
      {OwnObject::kPrimaryToken, kTokenQuery},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object == OwnObject::kProcess ? "process" : "token");
    const std::optional<Entries> before = DaclOf(c.object);
    ASSERT_EQ(SystemOwnObjects()->AllowInDacl(c.object, kInteractiveSid, c.rights), 0u);
    const std::optional<Entries> after = DaclOf(c.object);
    if (!before) {
      // Open to everyone: left so.
      EXPECT_FALSE(after.has_value());
      continue;
    }
    Entries want = *before;
    want.push_back(fmt::format("allow {:#x} {}", c.rights, kInteractiveSid));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(after, want);
    // Once more: the entry is not added twice.
    ASSERT_EQ(SystemOwnObjects()->AllowInDacl(c.object, kInteractiveSid, c.rights), 0u);
    EXPECT_EQ(DaclOf(c.object), want);
  }
}

TEST(ServerCheckAccess, AnUnknownTrusteeIsRefused) {
  EXPECT_EQ(SystemOwnObjects()->AllowInDacl(OwnObject::kProcess, "not a SID", 0x1000),
            static_cast<std::uint32_t>(ERROR_INVALID_SID));
}

}  // namespace
}  // namespace hushway::platform::windows
