#include "engine/transitions.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/log.h"

namespace hushway::engine {
namespace {

std::mutex hookMu;
std::function<void(std::string_view)> refusedHook;  // guarded by hookMu

}  // namespace

const char* StateText(State s) {
  switch (s) {
    case State::kDisconnected:
      return "disconnected";
    case State::kConnecting:
      return "connecting";
    case State::kConnected:
      return "connected";
    case State::kReconnecting:
      return "reconnecting";
    case State::kError:
      return "error";
  }
  return "?";
}

bool Allowed(State from, State to) {
  return std::any_of(std::begin(kMoves), std::end(kMoves),
                     [&](const Move& m) { return m.from == from && m.to == to; });
}

void SetRefusedMoveHook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(hookMu);
  refusedHook = std::move(hook);
}

void ReportRefusedMove(State from, State to, std::string_view cause) {
  const std::string text =
      fmt::format("lifecycle: refused move from {} to {} ({})", StateText(from), StateText(to), cause);
  core::logf("{}", text);
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hookMu);
    hook = refusedHook;
  }
  if (hook) hook(text);
}

}  // namespace hushway::engine
