/*
 * Accepts connections on a local socket and gives each its own task, which reads lines, passes the
 * trimmed non-blank ones to the handler and writes each answer back. The accept task and the
 * connection tasks count in one wait group, so the destructor can close everything and then wait
 * for them. The connection list holds weak pointers, so a finished connection is not kept alive by
 * it.
 */
#include "tools/gateway/control.h"

#include "core/log.h"
#include "core/task.h"
#include "engine/net/buffered_reader.h"
#include "engine/net/http_response.h"

namespace hushway::gateway {

core::Result<std::unique_ptr<ControlServer>> ControlServer::Start(const std::string& path,
                                                                  Handler handle) {
  auto listener = net::UnixListener::Listen(path);
  if (!listener) return core::Fail(core::Error::Wrap("control socket " + path + ": ", listener.error()));
  std::unique_ptr<ControlServer> server(new ControlServer(std::move(*listener), std::move(handle)));
  // Added before the task starts, so a Wait cannot find zero while the task has yet to run.
  server->wg_.Add(1);
  core::Go("gateway control", [s = server.get()] {
    core::ScopeExit done([s] { s->wg_.Done(); });
    s->AcceptLoop();
  });
  return server;
}

ControlServer::~ControlServer() {
  listener_->Close();
  std::vector<std::weak_ptr<net::Conn>> conns;
  {
    std::lock_guard lock(mu_);
    // Copied so that the closing below runs without mu_.
    conns = conns_;
  }
  for (auto& weak : conns) {
    if (auto c = weak.lock()) c->Close();
  }
  wg_.Wait();
}

void ControlServer::AcceptLoop() {
  while (true) {
    auto conn = listener_->Accept();
    if (!conn) return;
    std::shared_ptr<net::Conn> shared(std::move(*conn));
    {
      std::lock_guard lock(mu_);
      std::erase_if(conns_, [](const auto& w) { return w.expired(); });
      conns_.push_back(shared);
    }
    wg_.Add(1);
    core::Go("gateway control conn", [this, shared] {
      core::ScopeExit done([this] { wg_.Done(); });
      Serve(shared);
    });
  }
}

void ControlServer::Serve(std::shared_ptr<net::Conn> conn) {
  net::BufferedReader reader(*conn, 4096);
  while (true) {
    auto line = reader.ReadLine();
    if (!line) break;
    const std::string_view word = net::TrimSpace(*line);
    if (word.empty()) continue;
    const std::string answer = handle_(word);
    core::logf("gateway: control {}: {}", word, answer);
    if (!net::WriteString(*conn, answer + "\n")) break;
  }
  conn->Close();
}

}  // namespace hushway::gateway
