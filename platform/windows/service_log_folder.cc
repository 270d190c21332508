#include "platform/windows/service_log_folder.h"

#include <fmt/format.h>

#include "platform/windows/windows_error.h"

namespace hushway::platform::windows {
namespace {

constexpr std::string_view kSystemSid = "S-1-5-18";
constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

core::Error Failed(std::string_view what, const std::string& path, std::uint32_t code) {
  return core::Error::Wrap(fmt::format("service log: {} {}: ", what, path), WindowsError(code));
}

// Refuses an entry that is a link elsewhere or that someone else could change.
core::Status CheckEntry(FolderSecurityApi& api, const std::string& path,
                        const FolderSecurityApi::Entry& entry, const std::string& self) {
  if (entry.reparsePoint) {
    return core::Fail(
        fmt::format("service log: {} is a reparse point, not a plain folder or file", path));
  }
  std::string owner;
  if (const auto rc = api.Owner(path, &owner); rc != 0) {
    return std::unexpected(Failed("read the owner of", path, rc));
  }
  if (owner != kSystemSid && owner != kAdministratorsSid && owner != self) {
    return core::Fail(fmt::format(
        "service log: {} belongs to {}, not to SYSTEM or the administrators", path, owner));
  }
  return {};
}

}  // namespace

core::Status PrepareServiceLogFolder(FolderSecurityApi& api, const std::string& logPath) {
  std::string self;
  if (const auto rc = api.ProcessUser(&self); rc != 0) {
    return std::unexpected(Failed("read the user of", "this process", rc));
  }
  // The product's folder, then "logs" in it.
  const std::size_t logs = logPath.rfind('\\');
  const std::size_t product = logs == std::string::npos ? logs : logPath.rfind('\\', logs - 1);
  if (product == std::string::npos || product == 0) {
    return core::Fail(fmt::format("service log: {} has no folders to check", logPath));
  }
  const std::string folders[] = {logPath.substr(0, product), logPath.substr(0, logs)};
  for (const std::string& folder : folders) {
    FolderSecurityApi::Entry entry;
    if (const auto rc = api.Inspect(folder, &entry); rc != 0) {
      return std::unexpected(Failed("inspect", folder, rc));
    }
    if (!entry.exists) {
      // Made protected from the start: there is no moment in which others could step in.
      if (const auto rc = api.CreateFolder(folder, std::string(kLogFolderSddl)); rc != 0) {
        return std::unexpected(Failed("create", folder, rc));
      }
      continue;
    }
    if (auto st = CheckEntry(api, folder, entry, self); !st) return st;
    if (!entry.directory) return core::Fail(fmt::format("service log: {} is not a folder", folder));
    if (const auto rc = api.SetProtectedDacl(folder, std::string(kLogFolderSddl)); rc != 0) {
      return std::unexpected(Failed("protect", folder, rc));
    }
  }
  for (const std::string& file : {logPath, logPath + ".1"}) {
    FolderSecurityApi::Entry entry;
    if (const auto rc = api.Inspect(file, &entry); rc != 0) {
      return std::unexpected(Failed("inspect", file, rc));
    }
    if (!entry.exists) continue;
    if (auto st = CheckEntry(api, file, entry, self); !st) return st;
    if (entry.directory) return core::Fail(fmt::format("service log: {} is a folder", file));
  }
  return {};
}

}  // namespace hushway::platform::windows
