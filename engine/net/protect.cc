/*
 * Keeps one callable behind a reader-writer lock, replaced whole and copied out for each call.
 */
#include "engine/net/protect.h"

#include <mutex>
#include <shared_mutex>

namespace hushway::net {
namespace {

std::shared_mutex protect_mu;
SocketProtector socketProtect;  // guarded by protect_mu

}  // namespace

void SetSocketProtect(SocketProtector protect) {
  std::unique_lock lock(protect_mu);
  socketProtect = std::move(protect);
}

core::Status protectControl(sys::Handle h) {
  SocketProtector protect;
  {
    std::shared_lock lock(protect_mu);
    // The copy is called after the lock is released, so a protector may itself call
    // SetSocketProtect without deadlock.
    protect = socketProtect;
  }
  if (!protect) return {};
  return protect(h);
}

bool SocketProtectInstalled() {
  std::shared_lock lock(protect_mu);
  return static_cast<bool>(socketProtect);
}

}  // namespace hushway::net
