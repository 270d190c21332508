// A control server over a recording engine, serving a listener on a thread of its own: the
// service side of control-channel tests. Destruction closes the listener, waits for Serve to
// return, then lets the server close its connections and finish its tasks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "tests/support/fake_control.h"
#include "tunnelrpc/server.h"

namespace hushway::testing {

template <typename L>
struct ControlService {
  using Configure = std::function<void(tunnelrpc::Server&, FakeControl&)>;

  explicit ControlService(std::unique_ptr<L> l, const Configure& configure = {})
      : listener(std::move(l)) {
    server.Eng = &engine;
    if (configure) configure(server, engine);
    serving = std::thread([this] { serve_result = server.Serve(*listener); });
  }
  ~ControlService() { StopServing(); }

  // Closes the listener and waits for Serve to return; its error.
  const std::optional<core::Error>& StopServing() {
    listener->Close();
    if (serving.joinable()) serving.join();
    return serve_result;
  }

  FakeControl engine;  // outlives the server
  std::unique_ptr<L> listener;
  tunnelrpc::Server server;
  std::thread serving;
  std::optional<core::Error> serve_result;  // written by the serving thread
};

}  // namespace hushway::testing
