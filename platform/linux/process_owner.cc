/*
 * Compares where the /proc exe links of the given process and of this one point, to tell whether
 * that id still runs this program.
 */
#include "platform/linux/process_owner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace hushway::platform {
namespace {

std::string ExePath(int pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  return ec ? std::string() : p.string();
}

}  // namespace

bool OwnerGone(int pid) {
  if (pid == ::getpid()) return false;
  const std::string exe = ExePath(pid);
  // A link that cannot be read, as for an ended process, gives an empty path and counts as gone.
  return exe.empty() || exe != ExePath(::getpid());
}

}  // namespace hushway::platform
