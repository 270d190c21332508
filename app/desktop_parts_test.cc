#include "app/desktop_parts.h"

#include <gtest/gtest.h>

#include "engine/auth.h"
#include "hushway/build_settings.h"

namespace hushway::app {
namespace {

// The desktop process probes gateways itself (the automatic choice, the latency list, the
// connection check), also while its sessions run in the service: it knocks with the key the
// sessions use.
TEST(DesktopParts, TheDesktopProcessKnocksAsItsSessionsDo) {
  engine::SetGatewayKey("");
  const AppParts parts = DesktopParts({}, {}, nullptr, nullptr, nullptr);
  EXPECT_EQ(engine::GatewayKey(), build::kGatewayKey);
  EXPECT_EQ(parts.defaultGateway, build::kDefaultGateway);
  engine::SetGatewayKey("");
}

}  // namespace
}  // namespace hushway::app
