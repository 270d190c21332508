#include "app/account_client.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "hushway/build_settings.h"

namespace hushway::app {
namespace {

TEST(AccountBaseURL, BuildOriginOrHttpsOverride) {
  ::unsetenv("HUSHWAY_ACCOUNT_URL");
  const std::string built = accountBaseURL();
  EXPECT_EQ(built, std::string(build::kAccountOrigin) + "/api");
  ::setenv("HUSHWAY_ACCOUNT_URL", "https://127.0.0.1:8444/", 1);
  EXPECT_EQ(accountBaseURL(), "https://127.0.0.1:8444/api");
  ::setenv("HUSHWAY_ACCOUNT_URL", "http://127.0.0.1:8444", 1);
  EXPECT_EQ(accountBaseURL(), built);
  ::unsetenv("HUSHWAY_ACCOUNT_URL");
}

}  // namespace
}  // namespace hushway::app
