#include "app/buildinfo.h"

#include <fmt/format.h>

#include <regex>

#include "app/embedded.h"

namespace hushway::app::buildinfo {
namespace {

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// A value between double quotes with the few escapes a person needs to see what is there.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

core::Result<std::string> ValueOf(std::string_view rest, std::string_view key) {
  rest = Trim(rest);
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
    const auto close = rest.find(rest.front(), 1);
    if (close == std::string_view::npos) {
      return core::Fail(fmt::format("build/config.yml: info.{} has an unterminated quote", key));
    }
    return std::string(rest.substr(1, close - 1));
  }
  return std::string(Trim(rest.substr(0, rest.find(" #"))));
}

}  // namespace

core::Result<std::string> field(std::string_view text, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  bool inInfo = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (line.front() != ' ' && line.front() != '\t') {
      inInfo = trimmed.starts_with("info:");
      continue;
    }
    if (inInfo && trimmed.starts_with(prefix)) return ValueOf(trimmed.substr(prefix.size()), key);
  }
  return core::Fail(fmt::format("build/config.yml: no info.{} found", key));
}

core::Result<std::string> Version(std::string_view text) {
  auto value = field(text, "version");
  if (!value) return value;
  static const std::regex kForm(R"([0-9]+\.[0-9]+\.[0-9]+)");
  if (!std::regex_match(*value, kForm)) {
    return core::Fail(fmt::format(
        "build/config.yml: info.version {} must be MAJOR.MINOR.PATCH, e.g. 1.2.3", Quote(*value)));
  }
  return value;
}

std::string EmbeddedVersion() { return Version(embedded::BuildConfig()).value_or("0.0.0"); }

}  // namespace hushway::app::buildinfo
