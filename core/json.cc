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

}  // namespace

Result<Json> Parse(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("json: malformed input");
  return value;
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
