// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <gtest/gtest.h>

#include "platform/windows/process_identity.h"

namespace hushway::platform::windows::wfp {
namespace {

TEST(SystemIdentity, ExecutablePathIsThisProgram) {
  auto path = SystemIdentity().ExecutablePath();
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_TRUE(path->ends_with("\\platform_windows_tests.exe")) << *path;
}

TEST(SystemIdentity, DescriptorGrantsMatchingToTheTokensUserAlone) {
  auto sd = SystemIdentity().IdentityDescriptor();
  ASSERT_TRUE(sd.has_value()) << sd.error().text();
  auto* descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(sd->data());
  ASSERT_TRUE(IsValidSecurityDescriptor(descriptor));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_SELF_RELATIVE);

  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  EXPECT_FALSE(defaulted);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Mask, 1u);  // FWP_ACTRL_MATCH_FILTER

  // This test program is no service, so the SID is the token's user.
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<std::uint8_t> user(256);
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), user.size(), &size));
  CloseHandle(token);
  EXPECT_TRUE(EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
}

}  // namespace
}  // namespace hushway::platform::windows::wfp
