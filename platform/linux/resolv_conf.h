// Resolvers through resolv.conf, for systems without systemd-resolved. The first Set moves
// the original aside (beside it, with ".hushway-orig" appended) and writes ours, whose first
// line names this process; Revert puts the original back. If the process dies in between, the
// next start finds our file with a dead owner and restores the kept original (Recover).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/linux/resolvers.h"

namespace hushway::platform {

class ResolvConf final : public ResolverManager {
 public:
  explicit ResolvConf(std::filesystem::path path) : path_(std::move(path)) {}

  core::Status Set(int ifindex, const std::vector<core::IPAddr>& resolvers) override;
  core::Status Flush() override { return {}; }
  void Revert(int ifindex) override;

  // Restores what a crashed run left replaced, and returns the pid that file named. A file we
  // wrote whose owner still runs is left alone; a kept original that the system has since
  // overwritten is simply dropped.
  static std::optional<int> Recover(const std::filesystem::path& path);
  static std::filesystem::path KeptPath(const std::filesystem::path& path);

 private:
  core::Status keepOriginal();

  const std::filesystem::path path_;
  std::mutex mu_;
  bool replaced_ = false;      // guarded by mu_: ours is in place
  bool had_original_ = false;  // guarded by mu_: an original was kept aside
};

}  // namespace hushway::platform
