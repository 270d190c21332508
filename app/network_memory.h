// What worked on each network this machine has been on: the gateway host and the transport
// that last carried a session there, and when the QUIC path last failed there before it came
// up. On a network where it failed, sessions skip the QUIC attempt for a day, except one now
// and then, so that a network that changed is noticed; a session that comes up on QUIC there
// ends the skipping.
//
// Kept in one file of the per-user data folder, owner-only, for at most kMaxNetworks networks
// (the one seen longest ago goes first), deleted by Clear (sign-out). Nothing of it leaves the
// machine: it is neither logged nor put into the support bundle. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hushway::app {

inline constexpr std::size_t kMaxNetworks = 32;
// After a failure before activation, how long QUIC is skipped on that network ...
inline constexpr std::chrono::seconds kQuicSkipFor = std::chrono::hours(24);
// ... except one attempt when this long has passed since the last.
inline constexpr std::chrono::seconds kQuicRetryAfter = std::chrono::hours(6);

struct NetworkRecord {
  std::string network;          // NetworkIdentity
  std::string host;             // the gateway that last carried a session here
  std::string transport;        // "TCP" or "UDP": what carried it
  std::int64_t seen = 0;        // unix seconds: that session's start
  std::int64_t quicFailed = 0;  // unix seconds of the last failure before activation; 0: none
  std::int64_t quicTried = 0;   // unix seconds of the last QUIC attempt; 0: none

  bool operator==(const NetworkRecord&) const = default;
};

class NetworkMemory {
 public:
  // `file` is read at the first use; a missing, unreadable or oversized file is no memory.
  explicit NetworkMemory(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<NetworkRecord> Find(const std::string& network);
  // The transport choice to hand Connect for the user's `proto` on `network` at `now`: "tcp"
  // while the QUIC path failed there within kQuicSkipFor and was last tried within
  // kQuicRetryAfter; `proto` otherwise, and then the attempt is noted.
  std::string ChooseTransport(const std::string& network, const std::string& proto,
                              std::int64_t now);
  // A session stood on `network` through `host` with `transport`; "UDP" ends any skipping.
  void NoteCarried(const std::string& network, const std::string& host,
                   const std::string& transport, std::int64_t now);
  // The QUIC attempt of a session on `network` ended before the path came up (an attempt for
  // the retry cadence, as well).
  void NoteQuicFailed(const std::string& network, std::int64_t now);
  // `hosts` (comma-separated) with the host that last carried a session on `network` first.
  std::string PreferHost(const std::string& network, std::string_view hosts);
  // Forgets every network and deletes the file.
  void Clear();

 private:
  void Load();  // once, under mu_
  void Save();  // under mu_; a failure is logged and otherwise ignored
  NetworkRecord& Touch(const std::string& network, std::int64_t now);  // under mu_

  const std::filesystem::path file_;
  std::mutex mu_;
  bool loaded_ = false;                 // guarded by mu_
  std::vector<NetworkRecord> records_;  // guarded by mu_; at most kMaxNetworks
};

}  // namespace hushway::app
