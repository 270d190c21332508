// The one record in which the engine publishes its state. It is copied whole whenever it
// leaves the engine and travels as JSON with fixed keys (service, application, page).
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace hushway::engine {

// The texts of Snapshot::State: "disconnected", "connecting", "connected", "reconnecting",
// "error" (transitions.h has the states they name).
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kReconnecting = "reconnecting";
inline constexpr const char* kError = "error";

struct Snapshot {
  std::string State = kDisconnected;
  std::string Error;  // omitted from JSON when empty
  std::string Endpoint;
  std::string AssignedIP;
  std::string ServerIP;
  std::string Protocol;
  std::string Tier;
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  std::uint64_t RxRate = 0;
  std::uint64_t TxRate = 0;
  std::int64_t SessionSecs = 0;
  std::int64_t RateDownBps = 0;
  std::int64_t RateUpBps = 0;
  std::int64_t MaxDevices = 0;
  bool Blocking = false;
  std::string Reason;    // omitted when empty
  std::string Firewall;  // omitted when empty
  std::string AdBlock;   // omitted when empty

  bool operator==(const Snapshot&) const = default;
};

core::json::OrderedJson ToJson(const Snapshot& s);
// Keys matched without regard to case; a value of the wrong type fails the whole decode.
core::Result<Snapshot> SnapshotFromJson(const core::json::Json& j);

}  // namespace hushway::engine
