// The control channel's wire format, shared by Server and Client: one JSON object per line,
// ended by a single line feed, in both directions. Requests and responses use the short keys
// "id", "m", "a", "r", "e", "ev"; argument records use their field names as keys. Readers
// match keys without regard to case and ignore unknown ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "engine/snapshot.h"

namespace hushway::tunnelrpc {

// Client to server. A request whose ID is 0 is never answered.
struct request {
  std::uint64_t ID = 0;
  std::string Method;               // matched exactly, letter case counts
  std::optional<std::string> Args;  // compact JSON text, carried verbatim; none: no argument
};

// Server to client: a reply (ID of its request) or, when Event is set, an event.
struct response {
  std::uint64_t ID = 0;
  std::optional<std::string> Result;  // compact JSON text, carried verbatim
  std::string Err;                    // non-empty: the call failed
  std::optional<engine::Snapshot> Event;
};

// Encoders give the message without its line feed. JSON text in Args and Result must be
// compact (as core::json::Dump writes it), so that a message never spans two lines.
std::string EncodeRequest(const request& r);
std::string EncodeResponse(const response& r);
// Lines may still carry their line feed. Fails on anything that is not one such object.
core::Result<request> DecodeRequest(std::string_view line);
core::Result<response> DecodeResponse(std::string_view line);

// Argument records.
struct connectArgs {
  std::string Server, User, Pass, Tier, Proto;
};
struct credArgs {
  std::string User, Pass, Tier;
};
struct policyArgs {
  bool Reconnect = false;
  std::int64_t BudgetSec = 0;  // whole seconds
  bool KillSwitch = false;
};
struct identityArgs {
  std::string Pub, DH;
};

core::json::OrderedJson ToJson(const connectArgs& a);
core::json::OrderedJson ToJson(const credArgs& a);
core::json::OrderedJson ToJson(const policyArgs& a);
core::json::OrderedJson ToJson(const identityArgs& a);

// Decode a request's "a" into the method's argument type. A missing argument fails; JSON null
// leaves `out` as it is; a value of the wrong type fails with the reader's text.
core::Status DecodeArgs(const std::optional<std::string>& raw, connectArgs& out);
core::Status DecodeArgs(const std::optional<std::string>& raw, credArgs& out);
core::Status DecodeArgs(const std::optional<std::string>& raw, policyArgs& out);
core::Status DecodeArgs(const std::optional<std::string>& raw, identityArgs& out);
core::Status DecodeArgs(const std::optional<std::string>& raw, std::string& out);
core::Status DecodeArgs(const std::optional<std::string>& raw, bool& out);
core::Status DecodeArgs(const std::optional<std::string>& raw, std::vector<std::string>& out);

// "BudgetSec" as a duration, held within what a duration can represent.
core::Duration BudgetFromSeconds(std::int64_t seconds);

// A name in double quotes with escapes, as error texts show it ("unknown method \"x\"").
std::string Quote(std::string_view s);

}  // namespace hushway::tunnelrpc
