#include "core/json.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace hushway::core::json {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::unexpected<Error> TypeError(std::string_view key, std::string_view want, const Json& got) {
  return Fail(fmt::format("json: value of \"{}\" is {}, want {}", key, got.type_name(), want));
}

// Finds a present, non-null value, or reports that the key should be left alone.
const Json* Present(const Json& object, std::string_view key) {
  const Json* v = Find(object, key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

// The length of the UTF-8 character at the start of `s`, or 0 when it does not start with one
// (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF).
std::size_t Utf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto tail = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return tail(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    const bool second = c == 0xe0 ? tail(1, 0xa0) : c == 0xed ? tail(1, 0x80, 0x9f) : tail(1);
    return second && tail(2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    const bool second = c == 0xf0 ? tail(1, 0x90) : c == 0xf4 ? tail(1, 0x80, 0x8f) : tail(1);
    return second && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("json: malformed input");
  return value;
}

Result<Json> ParseLenient(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = Utf8Length(text);
    if (n == 0) {
      clean += "\xef\xbf\xbd";
      text.remove_prefix(1);
    } else {
      clean.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return Parse(clean);
}

const Json* Find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Status Read(const Json& object, std::string_view key, std::string& out) {
  const Json* v = Present(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(key, "string", *v);
  out = v->get<std::string>();
  return {};
}

Status Read(const Json& object, std::string_view key, bool& out) {
  const Json* v = Present(object, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return TypeError(key, "boolean", *v);
  out = v->get<bool>();
  return {};
}

Status Read(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* v = Present(object, key);
  if (v == nullptr) return {};
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX) {
    return TypeError(key, "64-bit integer", *v);
  }
  if (!v->is_number_integer()) return TypeError(key, "integer", *v);
  out = v->get<std::int64_t>();
  return {};
}

Status Read(const Json& object, std::string_view key, std::uint64_t& out) {
  const Json* v = Present(object, key);
  if (v == nullptr) return {};
  if (!v->is_number_unsigned()) return TypeError(key, "unsigned integer", *v);
  out = v->get<std::uint64_t>();
  return {};
}

Status Read(const Json& object, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Present(object, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return TypeError(key, "array of strings", *v);
  std::vector<std::string> items;
  for (const Json& item : *v) {
    if (!item.is_string()) return TypeError(key, "array of strings", item);
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Status Read(const Json& object, std::string_view key, std::map<std::string, std::int64_t>& out) {
  const Json* v = Present(object, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return TypeError(key, "object of integers", *v);
  std::map<std::string, std::int64_t> items;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_number_integer()) return TypeError(it.key(), "integer", *it);
    items[it.key()] = it->get<std::int64_t>();
  }
  out = std::move(items);
  return {};
}

std::string Dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace hushway::core::json
