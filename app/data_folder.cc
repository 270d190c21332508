#include "app/data_folder.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/path_text.h"

namespace hushway::app {

namespace fs = std::filesystem;

core::Status EnsureDataFolder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    // Older versions let the log create it open to all; nothing of others belongs in it.
    fs::permissions(folder, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
    return {};
  }
  fs::create_directories(folder, ec);
  if (ec) return core::Fail(fmt::format("create {}: {}", core::Utf8(folder), ec.message()));
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  return {};
}

std::optional<std::string> ReadWholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

core::Status WritePrivateFile(const fs::path& file, std::string_view data) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return core::Fail(fmt::format("write {}: cannot create the file", core::Utf8(file)));
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  if (ec) return core::Fail(fmt::format("write {}: {}", core::Utf8(file), ec.message()));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return core::Fail(fmt::format("write {}: the write failed", core::Utf8(file)));
  return {};
}

}  // namespace hushway::app
