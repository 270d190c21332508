// The session's states and every move between them that the engine may make. The table is
// the whole truth: the lifecycle checks each move against it, and a move it does not list is
// refused, logged and reported to the refused-move hook (tests install one that fails them).
#pragma once

#include <functional>
#include <string_view>

namespace hushway::engine {

enum class State { kDisconnected, kConnecting, kConnected, kReconnecting, kError };

// The published text: "disconnected", "connecting", "connected", "reconnecting", "error".
const char* StateText(State s);

struct Move {
  State from;
  State to;
  const char* cause;
};

inline constexpr Move kMoves[] = {
    {State::kDisconnected, State::kConnecting, "Connect"},
    {State::kError, State::kConnecting, "Connect"},
    {State::kConnecting, State::kConnected, "session established"},
    {State::kConnecting, State::kError, "dial, login, adapter or routes failed"},
    {State::kConnected, State::kReconnecting, "drop with reconnect, Renew, SwitchServer"},
    {State::kConnected, State::kError, "drop without reconnect"},
    {State::kReconnecting, State::kConnected, "transport re-attached"},
    {State::kReconnecting, State::kError, "budget spent or credentials refused"},
    {State::kError, State::kReconnecting, "Retry from a kill-switch hold"},
    {State::kConnecting, State::kDisconnected, "Disconnect"},
    {State::kConnected, State::kDisconnected, "Disconnect"},
    {State::kReconnecting, State::kDisconnected, "Disconnect"},
    {State::kError, State::kDisconnected, "Disconnect"},
};

bool Allowed(State from, State to);

// Called with a description of every refused move, after it is logged. Process-wide; empty by
// default.
void SetRefusedMoveHook(std::function<void(std::string_view)> hook);
// Logs the refused move and tells the hook.
void ReportRefusedMove(State from, State to, std::string_view cause);

}  // namespace hushway::engine
