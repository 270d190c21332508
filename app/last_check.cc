#include "app/last_check.h"

#include <fmt/format.h>

#include "app/data_folder.h"
#include "app/support_bundle.h"

namespace hushway::app {
namespace {

constexpr const char* kFile = "connection-check.txt";
// A report is a few lines; anything much larger is not one of ours.
constexpr std::size_t kMaxBytes = 65536;

}  // namespace

core::Status SaveLastCheck(const std::filesystem::path& dataFolder, const ConnectionCheck& check,
                           std::time_t when) {
  if (auto ok = EnsureDataFolder(dataFolder); !ok) return ok;
  return WritePrivateFile(dataFolder / kFile,
                          fmt::format("checked: {}\n{}", RFC3339Local(when), FormatCheck(check)));
}

std::optional<std::string> LoadLastCheck(const std::filesystem::path& dataFolder) {
  auto text = ReadWholeFile(dataFolder / kFile);
  if (!text || text->empty() || text->size() > kMaxBytes) return std::nullopt;
  return text;
}

}  // namespace hushway::app
