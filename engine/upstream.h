// The upstream task of a session: reads packets from the adapter and hands them to the uplink
// that carries the traffic now, moving to the TCP standby when that uplink fails. It belongs to
// the adapter, not to a transport: it runs from the session's start until the adapter is closed
// at its teardown, across reconnects (packets read while no transport is attached are lost).
#pragma once

#include <memory>

#include "core/wait_group.h"
#include "engine/data_path.h"
#include "engine/interfaces.h"

namespace hushway::engine {

class Upstream {
 public:
  // Starts reading `dev`.
  static std::shared_ptr<Upstream> Start(std::shared_ptr<Device> dev,
                                         std::shared_ptr<DataPath> path);
  // Until the task has ended; close the adapter first.
  void Wait() { task_.Wait(); }

 private:
  Upstream(std::shared_ptr<Device> dev, std::shared_ptr<DataPath> path)
      : dev_(std::move(dev)), path_(std::move(path)) {}
  void run();
  // Waits for a packet, then takes whatever else is queued, into `batch`. False once the
  // adapter is closed.
  bool readPackets(FrameBatch& batch);

  const std::shared_ptr<Device> dev_;
  const std::shared_ptr<DataPath> path_;
  core::WaitGroup task_;
};

}  // namespace hushway::engine
