#include <gtest/gtest.h>

#include "platform/windows/fwp_api.h"
#include "platform/windows/windows_error.h"

namespace hushway::platform::windows::wfp {
namespace {

// Wine implements only part of the filtering platform (no dynamic session, no application
// identifier); where it cannot open a session the test says so and is skipped.
TEST(SystemFwp, OpensAndClosesADynamicSession) {
  auto api = SystemFwp();
  FwpApi::Engine engine = nullptr;
  const auto rc =
      api->EngineOpen({"Hushway", "Hushway dynamic session", true, 0xFFFFFFFF}, &engine);
  if (rc != 0) {
    GTEST_SKIP() << "this system's fwpuclnt.dll opens no dynamic session: "
                 << WindowsError(rc).text() << " (" << rc << ")";
  }
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(api->EngineClose(engine), 0u);
}

}  // namespace
}  // namespace hushway::platform::windows::wfp
