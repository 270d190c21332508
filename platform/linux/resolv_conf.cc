#include "platform/linux/resolv_conf.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "platform/linux/process_owner.h"

namespace hushway::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "# Written by Hushway for pid ";

core::Error Sys(std::string_view what, int err) {
  return core::Error::Wrap(fmt::format("{}: ", what), core::SystemError(err));
}

std::optional<std::string> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

core::Status WriteAll(const fs::path& p, std::string_view text) {
  std::FILE* f = std::fopen(p.c_str(), "w");
  if (!f) return std::unexpected(Sys(fmt::format("write {}", p.string()), errno));
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !ok) {
    return std::unexpected(Sys(fmt::format("write {}", p.string()), ok ? errno : err));
  }
  return {};
}

// Replaces `path` atomically where possible. A resolv.conf that is a mount point (as in many
// containers) cannot be renamed over; it is rewritten in place instead.
core::Status Replace(const fs::path& path, std::string_view text) {
  const fs::path tmp = path.string() + ".hushway-new";
  if (auto st = WriteAll(tmp, text); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
  ::unlink(tmp.c_str());
  return WriteAll(path, text);
}

// Moves `from` to `to`, copying the content when a rename is not possible.
core::Status Move(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  auto text = ReadAll(from);
  if (!text) return std::unexpected(Sys(fmt::format("read {}", from.string()), errno));
  if (auto st = WriteAll(to, *text); !st) return st;
  ::unlink(from.c_str());
  return {};
}

// The pid our header names, when the file is ours.
std::optional<int> OurOwner(const fs::path& path) {
  auto text = ReadAll(path);
  if (!text || text->rfind(kHeader, 0) != 0) return std::nullopt;
  const char* p = text->data() + kHeader.size();
  int pid = 0;
  auto [end, ec] = std::from_chars(p, text->data() + text->size(), pid);
  if (ec != std::errc() || end == p) return std::nullopt;
  return pid;
}

void Restore(const fs::path& path) {
  const fs::path kept = ResolvConf::KeptPath(path);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(kept, ec))) {
    if (auto st = Move(kept, path); !st) {
      core::logf("dns: restore {}: {}", path.string(), st.error().text());
    }
  } else {
    ::unlink(path.c_str());  // there was no original
  }
}

}  // namespace

fs::path ResolvConf::KeptPath(const fs::path& path) { return path.string() + ".hushway-orig"; }

core::Status ResolvConf::keepOriginal() {
  std::error_code ec;
  const fs::path kept = KeptPath(path_);
  if (fs::exists(fs::symlink_status(kept, ec))) {
    // An original kept by an earlier run is the true one; ours must not replace it.
    had_original_ = true;
    return {};
  }
  if (!fs::exists(fs::symlink_status(path_, ec))) {
    had_original_ = false;
    return {};
  }
  // A rename keeps a symbolic link as a link; a mount point only allows a copy.
  if (::rename(path_.c_str(), kept.c_str()) != 0) {
    auto text = ReadAll(path_);
    if (!text) return std::unexpected(Sys(fmt::format("read {}", path_.string()), errno));
    if (auto st = WriteAll(kept, *text); !st) return st;
  }
  had_original_ = true;
  return {};
}

core::Status ResolvConf::Set(int, const std::vector<core::IPAddr>& resolvers) {
  if (resolvers.empty()) return {};
  std::lock_guard lock(mu_);
  if (!replaced_) {
    if (auto st = keepOriginal(); !st) return st;
  }
  std::string text =
      fmt::format("{}{}; the original is {}\n", kHeader, ::getpid(), KeptPath(path_).string());
  for (const auto& r : resolvers) text += "nameserver " + r.ToString() + "\n";
  replaced_ = true;  // from here on a revert is due, even if the write below fails
  return Replace(path_, text);
}

void ResolvConf::Revert(int) {
  std::lock_guard lock(mu_);
  if (!replaced_) return;
  if (had_original_) {
    if (auto st = Move(KeptPath(path_), path_); !st) {
      core::logf("dns: restore {}: {}", path_.string(), st.error().text());
    }
  } else {
    ::unlink(path_.c_str());
  }
  replaced_ = false;
}

std::optional<int> ResolvConf::Recover(const fs::path& path) {
  const auto owner = OurOwner(path);
  std::error_code ec;
  const bool kept = fs::exists(fs::symlink_status(KeptPath(path), ec));
  if (owner) {
    if (!OwnerGone(*owner)) return std::nullopt;
    core::logf("dns: restoring {} left by process {}", path.string(), *owner);
    Restore(path);
    return owner;
  }
  if (kept) {
    // The system wrote a new file since; the kept one is out of date.
    ::unlink(KeptPath(path).c_str());
  }
  return std::nullopt;
}

}  // namespace hushway::platform
