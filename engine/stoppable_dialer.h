// The service's gateway dialer: the engine's own, with a way to cut off at once every stream
// it has opened. At a stop the service must not wait for a connection attempt that is stuck
// in a gateway exchange (a login can wait half a minute for its answer); closing the attempt's
// stream ends it with an error. After Stop nothing more is dialled.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/interfaces.h"

namespace hushway::app {

class StoppableDialer final : public engine::Dialer {
 public:
  explicit StoppableDialer(std::unique_ptr<engine::Dialer> inner);
  ~StoppableDialer() override;

  core::Result<std::unique_ptr<net::Conn>> Dial(const std::string& address,
                                                const std::string& sni) override;
  // Closes every stream still open and refuses later dials.
  void Stop();

 private:
  class trackedConn;
  struct streams {
    std::mutex mu;
    std::set<net::Conn*> open;  // guarded by mu
    bool stopped = false;       // guarded by mu
  };

  const std::unique_ptr<engine::Dialer> inner_;
  // Shared with the streams, which may outlive the dialer.
  const std::shared_ptr<streams> streams_ = std::make_shared<streams>();
};

}  // namespace hushway::app
