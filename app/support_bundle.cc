#include "app/support_bundle.h"

#include <fmt/format.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "app/system_info.h"
#include "core/log.h"
#include "core/path_text.h"

namespace hushway::app {
namespace {

namespace fs = std::filesystem;

// 1980-01-01 in MS-DOS date form (day 1, month 1, year 0).
constexpr zip_uint16_t kDosEpochDate = 0x0021;

struct ZipDeleter {  // an archive never closed is discarded
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct SourceDeleter {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

std::string ZipErrorText(zip_error_t* e) { return zip_error_strerror(e); }

std::optional<std::string> ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// Adds a copy of `data` as `name`, Deflate. A zip entry always has a date; with no time of
// its own it gets the format's first day, 1980-01-01 00:00.
core::Status AddEntry(zip_t* z, const std::string& name, std::string_view data) {
  // The archive frees the copy (freep = 1) once it has written it.
  void* copy = nullptr;
  if (!data.empty()) {
    copy = std::malloc(data.size());
    if (copy == nullptr) return core::Fail(fmt::format("zip {}: out of memory", name));
    std::memcpy(copy, data.data(), data.size());
  }
  zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
  if (src == nullptr) {
    std::free(copy);
    return core::Fail(fmt::format("zip {}: {}", name, zip_strerror(z)));
  }
  const zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    return core::Fail(fmt::format("zip {}: {}", name, zip_strerror(z)));
  }
  if (zip_set_file_compression(z, index, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(z, index, 0, kDosEpochDate, 0) != 0) {
    return core::Fail(fmt::format("zip {}: {}", name, zip_strerror(z)));
  }
  return {};
}

}  // namespace

core::json::OrderedJson ToJson(const BundleResult& r) {
  core::json::OrderedJson j;
  j["ok"] = r.ok;
  if (!r.path.empty()) j["path"] = r.path;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

std::string RFC3339Local(std::time_t t) {
  const std::tm local = core::LocalTime(t);
  const std::tm utc = core::UTCTime(t);
  int days = local.tm_yday - utc.tm_yday;
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  const int offset = days * 1440 + (local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min;
  const int abs = offset < 0 ? -offset : offset;
  const std::string zone =
      offset == 0 ? "Z" : fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 60, abs % 60);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     zone);
}

std::string bundleFileName(std::time_t t) {
  const std::tm local = core::LocalTime(t);
  return fmt::format("hushway-support-{:04}{:02}{:02}-{:02}{:02}.zip", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
}

std::string diagnostics(const DiagnosticsFacts& f, std::string_view settings) {
  std::string out = "Corvane Hushway support bundle\n";
  out += fmt::format("generated: {}\n", RFC3339Local(f.now));
  out += fmt::format("app version: {}\n", f.version);
  out += fmt::format("os/arch: {}/{}\n", OSName(), ArchName());
  out += fmt::format("debug logging: {}\n", f.debugLog);
  out += fmt::format("tunnel backend: {}\n\n", f.engMode);
  if (f.snapshot) {
    const engine::Snapshot& s = *f.snapshot;
    out += "[connection]\n";
    out += fmt::format("state: {}\n", s.State);
    out += fmt::format("endpoint: {}\n", s.Endpoint);
    out += fmt::format("public ip: {}\n", s.ServerIP);
    out += fmt::format("assigned ip: {}\n", s.AssignedIP);
    out += fmt::format("protocol: {}\n", s.Protocol);
    out += fmt::format("tier: {}\n", s.Tier);
    out += fmt::format("session secs: {}\n", s.SessionSecs);
    out += fmt::format("rx/tx bytes: {} / {}\n", s.RxBytes, s.TxBytes);
    if (!s.Error.empty()) out += fmt::format("last error: {}\n", s.Error);
  }
  if (settings.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    out += "\n[client settings]\n";
    out += settings;
    out += "\n";
  }
  if (!f.lastCheck.empty()) {
    out += "\n[connection check]\n";
    out += f.lastCheck;
  }
  return out;
}

std::vector<BundleFile> bundleLogs(const fs::path& appLog, const fs::path& serviceLog) {
  const auto previous = [](const fs::path& p) {
    fs::path older = p;
    older += ".1";
    return older;
  };
  std::vector<BundleFile> files = {{"logs/hushway.log", appLog},
                                   {"logs/hushway.log.1", previous(appLog)}};
  if (!serviceLog.empty()) {
    const std::string base = core::Utf8(serviceLog.filename());
    files.push_back({"logs/" + base, serviceLog});
    files.push_back({"logs/" + base + ".1", previous(serviceLog)});
  }
  return files;
}

core::Result<std::string> buildBundle(std::string_view diagnosticsText,
                                      const std::vector<BundleFile>& files) {
  zip_error_t err;
  zip_error_init(&err);
  std::unique_ptr<zip_source_t, SourceDeleter> buffer(zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!buffer) {
    const std::string text = ZipErrorText(&err);
    zip_error_fini(&err);
    return core::Fail("zip: " + text);
  }
  std::unique_ptr<zip_t, ZipDeleter> z(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &err));
  if (!z) {
    const std::string text = ZipErrorText(&err);
    zip_error_fini(&err);
    return core::Fail("zip: " + text);
  }
  zip_error_fini(&err);
  // The archive now holds the buffer too; keep it past zip_close, which writes the finished
  // archive into it.
  zip_source_keep(buffer.get());

  if (auto st = AddEntry(z.get(), "diagnostics.txt", diagnosticsText); !st) {
    return std::unexpected(st.error());
  }
  for (const BundleFile& f : files) {
    auto data = ReadWhole(f.source);
    if (!data) continue;
    if (auto st = AddEntry(z.get(), f.entry, *data); !st) {
      return std::unexpected(st.error());
    }
  }
  if (zip_close(z.get()) != 0) return core::Fail(fmt::format("zip: {}", zip_strerror(z.get())));
  (void)z.release();  // closed: freed by zip_close

  if (zip_source_open(buffer.get()) != 0) {
    return core::Fail(fmt::format("zip: {}", zip_error_strerror(zip_source_error(buffer.get()))));
  }
  std::string bytes;
  char chunk[65536];
  zip_int64_t n;
  while ((n = zip_source_read(buffer.get(), chunk, sizeof chunk)) > 0) bytes.append(chunk, n);
  zip_source_close(buffer.get());
  if (n < 0) {
    return core::Fail(fmt::format("zip: {}", zip_error_strerror(zip_source_error(buffer.get()))));
  }
  return bytes;
}

core::Status writeBundleFile(const fs::path& path, std::string_view bytes) {
  std::FILE* f = core::OpenPath(path, "wb");
  if (f == nullptr) {
    return core::Fail(
        core::Error::Wrap("create " + core::Utf8(path) + ": ", core::SystemError(errno)));
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int writeErr = errno;
  const bool closed = std::fclose(f) == 0;
  const int closeErr = errno;
  if (written && closed) return {};
  // Only a file of our own making goes: a chosen device or pipe is never removed.
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) fs::remove(path, ec);
  return core::Fail(core::Error::Wrap("write " + core::Utf8(path) + ": ",
                                      core::SystemError(written ? closeErr : writeErr)));
}

}  // namespace hushway::app
