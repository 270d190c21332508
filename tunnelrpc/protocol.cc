/*
 * Turns control messages into single lines of JSON and back, and unpacks the arguments a request
 * carries. The encoders assemble the outer object as text, so argument and result JSON goes in as
 * it stands. The decoders parse a line, read its plain fields and dump the nested value back to
 * text. Its type is checked later, when a method's handler picks a DecodeArgs overload. Failures
 * come back as values, and no state is kept between calls.
 */
#include "tunnelrpc/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace hushway::tunnelrpc {
namespace {

using core::json::Json;
using core::json::OrderedJson;

core::Result<Json> ParseObject(std::string_view line, std::string_view what) {
  auto j = core::json::Parse(line);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object())
    return core::Fail(fmt::format("json: {} is {}, not an object", what, j->type_name()));
  return j;
}

// Going through the JSON writer escapes quotes and line feeds, which keeps a message on one line
// whatever the string holds.
std::string DumpString(const std::string& s) { return core::json::Dump(Json(s)); }

// The argument as a JSON value; null stays null (the caller leaves its target alone).
core::Result<Json> ParseArgument(const std::optional<std::string>& raw) {
  // An absent argument is an error, while the text "null" parses and lets callers succeed without
  // touching their target.
  if (!raw) return core::Fail("json: missing argument");
  return core::json::Parse(*raw);
}

core::Status WrongType(const Json& got, std::string_view want) {
  return core::Fail(fmt::format("json: argument is {}, want {}", got.type_name(), want));
}

// Runs `read` on the argument object; null leaves the record as it is.
template <typename Read>
core::Status DecodeRecord(const std::optional<std::string>& raw, Read read) {
  auto j = ParseArgument(raw);
  if (!j) return std::unexpected(j.error());
  if (j->is_null()) return {};
  if (!j->is_object()) return WrongType(*j, "object");
  return read(*j);
}

// Gives the first failure in list order. The list is built before the call, so every Read in it
// has already run: a record can be partly filled when this fails, and callers should then discard
// it.
core::Status All(std::initializer_list<core::Status> results) {
  for (const core::Status& r : results) {
    if (!r) return r;
  }
  return {};
}

}  // namespace

std::string EncodeRequest(const request& r) {
  std::string s = fmt::format("{{\"id\":{},\"m\":{}", r.ID, DumpString(r.Method));
  // The doubled braces above are fmt's escape for one literal brace. Args is spliced in unchecked,
  // so text that is not valid JSON would spoil the whole line.
  if (r.Args) s += ",\"a\":" + *r.Args;
  s += '}';
  return s;
}

std::string EncodeResponse(const response& r) {
  std::string s = fmt::format("{{\"id\":{}", r.ID);
  if (r.Result) s += ",\"r\":" + *r.Result;
  // Absent parts are left out rather than written as null, so a plain success with ID 3 is just
  // {"id":3}.
  if (!r.Err.empty()) s += ",\"e\":" + DumpString(r.Err);
  if (r.Event) s += ",\"ev\":" + core::json::Dump(engine::ToJson(*r.Event));
  s += '}';
  return s;
}

core::Result<request> DecodeRequest(std::string_view line) {
  auto j = ParseObject(line, "request");
  if (!j) return std::unexpected(j.error());
  request r;
  // A missing "id" leaves 0, and the server drops such a request without an answer.
  if (auto ok = All({core::json::Read(*j, "id", r.ID), core::json::Read(*j, "m", r.Method)}); !ok) {
    return std::unexpected(ok.error());
  }
  // Dumping the parsed value again strips any spacing the sender used, so Args meets the compact
  // form EncodeRequest relies on.
  if (const Json* a = core::json::Find(*j, "a")) r.Args = core::json::Dump(*a);
  return r;
}

core::Result<response> DecodeResponse(std::string_view line) {
  auto j = ParseObject(line, "response");
  if (!j) return std::unexpected(j.error());
  response r;
  if (auto ok = All({core::json::Read(*j, "id", r.ID), core::json::Read(*j, "e", r.Err)}); !ok) {
    return std::unexpected(ok.error());
  }
  if (const Json* v = core::json::Find(*j, "r")) r.Result = core::json::Dump(*v);
  // A null "ev" counts as no event, but one that is present and unreadable fails the whole line.
  if (const Json* ev = core::json::Find(*j, "ev"); ev != nullptr && !ev->is_null()) {
    auto snap = engine::SnapshotFromJson(*ev);
    if (!snap) return std::unexpected(snap.error());
    r.Event = std::move(*snap);
  }
  return r;
}

// The ordered type keeps the keys as listed, so the output bytes are fixed. Each key must match
// the one its DecodeArgs overload reads.
OrderedJson ToJson(const connectArgs& a) {
  return {{"Server", a.Server},
          {"User", a.User},
          {"Pass", a.Pass},
          {"Tier", a.Tier},
          {"Proto", a.Proto}};
}

OrderedJson ToJson(const credArgs& a) {
  return {{"User", a.User}, {"Pass", a.Pass}, {"Tier", a.Tier}};
}

OrderedJson ToJson(const policyArgs& a) {
  return {{"Reconnect", a.Reconnect}, {"BudgetSec", a.BudgetSec}, {"KillSwitch", a.KillSwitch}};
}

OrderedJson ToJson(const identityArgs& a) { return {{"Pub", a.Pub}, {"DH", a.DH}}; }

// Fields are laid over `out`: a key missing from the object keeps the value already there.
core::Status DecodeArgs(const std::optional<std::string>& raw, connectArgs& out) {
  return DecodeRecord(raw, [&](const Json& j) {
    return All({core::json::Read(j, "Server", out.Server), core::json::Read(j, "User", out.User),
                core::json::Read(j, "Pass", out.Pass), core::json::Read(j, "Tier", out.Tier),
                core::json::Read(j, "Proto", out.Proto)});
  });
}

core::Status DecodeArgs(const std::optional<std::string>& raw, credArgs& out) {
  return DecodeRecord(raw, [&](const Json& j) {
    return All({core::json::Read(j, "User", out.User), core::json::Read(j, "Pass", out.Pass),
                core::json::Read(j, "Tier", out.Tier)});
  });
}

// BudgetSec is taken as sent, negative or huge; BudgetFromSeconds bounds it afterwards.
core::Status DecodeArgs(const std::optional<std::string>& raw, policyArgs& out) {
  return DecodeRecord(raw, [&](const Json& j) {
    return All({core::json::Read(j, "Reconnect", out.Reconnect),
                core::json::Read(j, "BudgetSec", out.BudgetSec),
                core::json::Read(j, "KillSwitch", out.KillSwitch)});
  });
}

core::Status DecodeArgs(const std::optional<std::string>& raw, identityArgs& out) {
  return DecodeRecord(raw, [&](const Json& j) {
    return All({core::json::Read(j, "Pub", out.Pub), core::json::Read(j, "DH", out.DH)});
  });
}

core::Status DecodeArgs(const std::optional<std::string>& raw, std::string& out) {
  auto j = ParseArgument(raw);
  if (!j) return std::unexpected(j.error());
  if (j->is_null()) return {};
  if (!j->is_string()) return WrongType(*j, "string");
  out = j->get<std::string>();
  return {};
}

// Only JSON true and false pass; 1 or "true" is a type error.
core::Status DecodeArgs(const std::optional<std::string>& raw, bool& out) {
  auto j = ParseArgument(raw);
  if (!j) return std::unexpected(j.error());
  if (j->is_null()) return {};
  if (!j->is_boolean()) return WrongType(*j, "boolean");
  out = j->get<bool>();
  return {};
}

core::Status DecodeArgs(const std::optional<std::string>& raw, std::vector<std::string>& out) {
  auto j = ParseArgument(raw);
  if (!j) return std::unexpected(j.error());
  if (j->is_null()) return {};
  if (!j->is_array()) return WrongType(*j, "array of strings");
  // Gathered aside so that a bad item, as in ["a",5], leaves `out` untouched. An empty array does
  // replace it with an empty list.
  std::vector<std::string> items;
  for (const Json& item : *j) {
    if (!item.is_string()) return WrongType(item, "string in the array");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

core::Duration BudgetFromSeconds(std::int64_t seconds) {
  // The largest count of whole seconds that still fits once turned into nanoseconds: 9223372036,
  // about 292 years, for a 64-bit count. Without the clamp the conversion could overflow. Negative
  // budgets stay negative.
  constexpr std::int64_t kLimit = std::numeric_limits<core::Duration::rep>::max() / 1000000000;
  return std::chrono::seconds(std::clamp(seconds, -kLimit, kLimit));
}

// Works byte by byte: multi-byte UTF-8 characters are copied whole, and bytes that form none are
// shown in hex.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Sequence length told by the lead byte: 0xC3, which starts "ü", gives 2. Stray continuation
    // bytes, 0xC0, 0xC1 and anything above 0xF4 cannot start a character and give 0.
    std::size_t len = c < 0x80                 ? 1
                      : c >= 0xC2 && c <= 0xDF ? 2
                      : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xF0 && c <= 0xF4 ? 4
                                               : 0;
    if (len > 1) {
      // The size test comes first, so a sequence cut off by the end of the string is never read
      // past it.
      const bool whole =
          i + len <= s.size() && std::all_of(s.begin() + i + 1, s.begin() + i + len, [](char b) {
            return (static_cast<unsigned char>(b) & 0xC0) == 0x80;
          });
      if (whole) {
        out.append(s.substr(i, len));
        i += len;
        continue;
      }
      // Only the lead byte is given up; the bytes after it are examined afresh on the next rounds.
      len = 0;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Printable ASCII passes through. Other control bytes, DEL and invalid bytes become two
        // hex digits, so 0x01 gives \x01.
        if (len == 1 && c >= 0x20 && c != 0x7F) {
          out += static_cast<char>(c);
        } else {
          out += fmt::format("\\x{:02x}", c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace hushway::tunnelrpc
