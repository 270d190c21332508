#include "platform/windows/process_identity.h"

#include <gtest/gtest.h>

namespace hushway::platform::windows::wfp {
namespace {

// A binary SID: S-1-<authority>-<subs...>.
std::vector<std::uint8_t> Sid(std::uint8_t authority, std::initializer_list<std::uint32_t> subs) {
  std::vector<std::uint8_t> s = {1,        static_cast<std::uint8_t>(subs.size()), 0, 0, 0, 0, 0,
                                 authority};
  for (std::uint32_t v : subs) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return s;
}

constexpr std::uint32_t kOwnerGroup = 14;  // enabled, enabled by default, owner

TEST(ServiceSidGroup, FindsTheServicesOwnSid) {
  const auto service = Sid(5, {80, 1111, 2222, 3333, 4444, 5555});
  auto malformed = service;
  malformed.pop_back();
  struct Case {
    const char* name;
    std::vector<TokenGroup> groups;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"service SID", {{7, Sid(5, {32, 545})}, {kOwnerGroup, service}}, 1},
      {"first of two", {{kOwnerGroup, service}, {kOwnerGroup, Sid(5, {80, 9, 9, 9, 9, 9})}}, 0},
      {"other attributes", {{kOwnerGroup | 1, service}, {7, service}}, std::nullopt},
      {"all services (too few sub-authorities)", {{kOwnerGroup, Sid(5, {80, 0})}}, std::nullopt},
      {"not a service RID", {{kOwnerGroup, Sid(5, {32, 544, 1, 2, 3, 4})}}, std::nullopt},
      {"not the NT authority", {{kOwnerGroup, Sid(16, {80, 1, 2, 3, 4, 5})}}, std::nullopt},
      {"malformed", {{kOwnerGroup, malformed}}, std::nullopt},
      {"no groups", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceSidGroup(c.groups), c.want);
  }
}

}  // namespace
}  // namespace hushway::platform::windows::wfp
