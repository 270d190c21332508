// JSON on nlohmann, with the project's reading and writing rules: readers match keys without
// regard to letter case, ignore unknown keys and leave missing (or null) ones untouched; a
// value of the wrong type is an error. Writers use ordered_json for records with fixed keys
// and std::map for maps (ascending keys), and emit no white space.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace hushway::core::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

Result<Json> Parse(std::string_view text);
// Parse for the replies of outside services: every byte that is not part of a UTF-8 character
// (it can only stand in a string) is read as U+FFFD, so one stray byte in a name costs that
// character and not the whole record.
Result<Json> ParseLenient(std::string_view text);

// The value under `key` in `object`, matched exactly first, then without regard to case;
// null when `object` is not an object or has no such key.
const Json* Find(const Json& object, std::string_view key);

// Reads the value under `key` into `out`. Missing or null: `out` is left as it is.
Status Read(const Json& object, std::string_view key, std::string& out);
Status Read(const Json& object, std::string_view key, bool& out);
Status Read(const Json& object, std::string_view key, std::int64_t& out);
Status Read(const Json& object, std::string_view key, std::uint64_t& out);
Status Read(const Json& object, std::string_view key, std::vector<std::string>& out);
Status Read(const Json& object, std::string_view key, std::map<std::string, std::int64_t>& out);

// Compact text; invalid UTF-8 in strings is replaced rather than failing.
std::string Dump(const OrderedJson& value);
std::string Dump(const Json& value);

}  // namespace hushway::core::json
