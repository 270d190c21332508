#include "app/service.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>


#include "core/log.h"
#include "core/path_text.h"
#include "engine/auth.h"
#include "engine/dialer.h"
#include "engine/engine.h"
#include "hushway/build_settings.h"
#include "tunnelrpc/server.h"

namespace hushway::app {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

core::Status ServiceSystem::PrepareLogFolder() {
  std::error_code ec;
  std::filesystem::create_directories(LogPath().parent_path(), ec);
  return {};
}

void initServiceLogging(ServiceSystem& system, std::string_view version) {
  const std::filesystem::path path = system.LogPath();
  core::Status opened = system.PrepareLogFolder();
  if (opened) opened = core::Logger::Get().OpenFile(path);
  if (!opened) {
    core::Logger::Get().SetStderr(true);  // the only place left for the log
    core::logf("service: log {}: {}", core::Utf8(path), opened.error().text());
  }
  core::logf("=== Hushway service {} starting ===", version);
}

ServiceExit serviceMain(ServiceSystem& system, ServiceControl& control,
                        const SessionPlatform& platform, std::string_view version) {
  initServiceLogging(system, version);
  // The endpoint first: while another service serves it, this one touches nothing.
  if (auto st = system.PrepareEndpoint(); !st) {
    core::logf("service: pipe security: {}", st.error().text());
    return {true, 1};
  }
  auto listener = system.Listen();
  if (!listener) {
    core::logf("service: listen {}: {}", system.EndpointName(), listener.error().text());
    return {true, 2};
  }
  // Before any engine exists: every gateway request carries the knock.
  engine::SetGatewayKey(std::string(build::kGatewayKey));
  if (platform.prepare) platform.prepare();
  auto eng = std::make_shared<engine::Engine>(std::make_unique<engine::anyConnectDialer>(),
                                              engine::Config{},
                                              engine::PumpTimings{}, platform.parts);
  if (platform.watchNetwork) platform.watchNetwork(eng);

  auto server = std::make_unique<tunnelrpc::Server>();
  server->Eng = eng.get();
  server->Authorize = [&system](net::Conn& conn) { return system.AuthorizeClient(conn); };
  std::atomic<bool> stopping{false};
  std::atomic<bool> servingEnded{false};
  std::thread serving([&] {
    const core::Error err = server->Serve(**listener);
    if (stopping.load()) return;
    core::logf("service: serving ended: {}", err.text());
    servingEnded.store(true);
    control.RequestStop();
  });

  control.ReportRunning();
  control.AwaitStop();
  stopping.store(true);
  control.ReportStopping();
  (*listener)->Close();
  serving.join();
  // The tunnel ends before the service says it has stopped: a connect in flight is cancelled
  // first (the engine cuts off one still waiting for a gateway's answer), the clients are let
  // go (their requests finish), and a session one of them started meanwhile ends too.
  eng->Disconnect();
  server.reset();
  eng->Disconnect();
  eng->SetOnUpdate({});
  core::logf("service stopped");
  if (servingEnded.load()) return {false, 1};
  return {false, 0};
}

bool handleServiceCommand(std::span<const std::string> args, ServiceSystem& system,
                          const SessionPlatform& platform, std::string_view version,
                          std::ostream& err, int& exitCode) {
  if (args.empty()) return false;
  const std::string role = Lower(args[0]);
  core::Status result;
  if (role == "--service") {
    auto run = system.Run([&](ServiceControl& control) {
      return serviceMain(system, control, platform, version);
    });
    if (!run) {
      result = std::unexpected(run.error());
    } else {
      exitCode = *run;
      return true;
    }
  } else if (role == "--install-service") {
    result = system.Install();
  } else if (role == "--uninstall-service") {
    result = system.Uninstall();
  } else {
    return false;
  }
  if (!result) {
    err << result.error().text() << "\n";
    exitCode = 1;
  } else {
    exitCode = 0;
  }
  return true;
}

}  // namespace hushway::app
