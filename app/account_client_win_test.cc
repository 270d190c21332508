// The account service's address as Windows hands the variable over: whole in the wide
// environment, in the C library's narrow copy only as far as the code page holds it.
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/account_client.h"

namespace hushway::app {
namespace {

TEST(AccountBaseURL, AnOverrideKeepsLettersOutsideTheCodePage) {
  ASSERT_EQ(_wputenv_s(L"HUSHWAY_ACCOUNT_URL", L"https://\u0141\u00f3d\u017a.example/"), 0);
  EXPECT_EQ(accountBaseURL(), "https://\xc5\x81\xc3\xb3" "d\xc5\xba.example/api");  // Łódź
  ASSERT_EQ(_wputenv_s(L"HUSHWAY_ACCOUNT_URL", L""), 0);
}

}  // namespace
}  // namespace hushway::app
