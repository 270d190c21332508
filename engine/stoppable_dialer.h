// One attempt's dialer: the engine's own, with a way to cut off at once every stream it has
// opened. A stop must not wait for an attempt that is stuck in a gateway exchange (a login can
// wait half a minute for its answer): closing the attempt's stream ends it with an error. After
// Stop nothing more is dialled, so an attempt that was stopped never logs in afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/interfaces.h"

namespace hushway::engine {

class StoppableDialer final : public Dialer {
 public:
  // `inner` must outlive this dialer and every call on it.
  explicit StoppableDialer(Dialer& inner) : inner_(inner) {}

  core::Result<std::unique_ptr<net::Conn>> Dial(const std::string& address,
                                                const std::string& sni) override;
  // The streams dialled so far belong to their owner from now on (the attempt has handed its
  // session over): Stop leaves them open. Safe from any thread.
  void Keep();
  // Closes every stream still open and refuses later dials. Safe from any thread.
  void Stop();

 private:
  class trackedConn;
  struct streams {
    std::mutex mu;
    std::set<net::Conn*> open;  // guarded by mu
    bool stopped = false;       // guarded by mu
  };

  Dialer& inner_;
  // Shared with the streams, which may outlive the dialer.
  const std::shared_ptr<streams> streams_ = std::make_shared<streams>();
};

}  // namespace hushway::engine
