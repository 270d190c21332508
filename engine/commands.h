// What arrives at the lifecycle from outside its own task: the user's operations with their
// answers, and the network watcher's reports. Each is handled in the order it arrived.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/ip.h"

namespace hushway::engine {

class Lifecycle;

// The answer to one operation, waited for by its caller. `direct`: the caller is the observer
// itself, so the answer must not wait behind the publications still queued for it.
template <typename T>
struct Reply {
  std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
  bool direct = false;
};

// The answer of operations that answer nothing but "done".
struct Done {};

struct ConnectCmd {
  std::string server, user, pass, tier, proto;
  Reply<core::Status> reply;
};
struct DisconnectCmd {
  Reply<Done> reply;
};
struct RenewCmd {
  struct Creds {
    std::string user, pass, tier;
  };
  std::optional<Creds> with;  // RenewWith: credentials (and a tier) kept even if nothing renews
  Reply<Done> reply;
};
struct RetryCmd {
  std::string user, pass;
  Reply<bool> reply;
};
// The server's name already resolved, on the caller's task.
struct SwitchServerCmd {
  std::string server, host, sni;
  core::IPAddr address;
  std::string port;
  Reply<core::Status> reply;
};
struct SetTierCmd {
  std::string tier;
  Reply<Done> reply;
};
struct SetPolicyCmd {
  bool reconnect = false;
  core::Duration budget{0};
  bool killSwitch = false;
  Reply<Done> reply;
};
struct SetDNSCmd {
  std::vector<core::IPAddr> resolvers;
  Reply<Done> reply;
};
struct SetBlockAdsCmd {
  bool on = false;
  Reply<Done> reply;
};
struct SetAllowLANCmd {
  bool allow = true;
  Reply<Done> reply;
};
struct SetResumeTokenCmd {
  std::string token;
  Reply<Done> reply;
};
// A change of the computer's network, after the debounce.
struct NetworkChangeCmd {
  std::string reason;
};
// Runs `f` on the lifecycle's task: the engine's end, and the tests' look inside.
struct CallCmd {
  std::function<void(Lifecycle&)> f;
  Reply<Done> reply;
};

using Command = std::variant<ConnectCmd, DisconnectCmd, RenewCmd, RetryCmd, SwitchServerCmd,
                             SetTierCmd, SetPolicyCmd, SetDNSCmd, SetBlockAdsCmd, SetAllowLANCmd,
                             SetResumeTokenCmd, NetworkChangeCmd, CallCmd>;

}  // namespace hushway::engine
