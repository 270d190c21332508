// The service's main routine against a scripted system and manager: how a run ends, and what
// a service that cannot have its endpoint leaves alone.
#include "app/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "tests/support/pipe_listener.h"

namespace hushway::app {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A listener that someone else has closed: every Accept fails as a closed listener does.
class ClosedListener final : public net::Listener {
 public:
  core::Result<std::unique_ptr<net::Conn>> Accept() override {
    return std::unexpected(net::ClosedError());
  }
  void Close() override {}
};

class ScriptedSystem final : public ServiceSystem {
 public:
  std::function<core::Result<std::unique_ptr<net::Listener>>()> listen;
  fs::path log;

  core::Result<int> Run(const std::function<ServiceExit(ServiceControl&)>&) override {
    return core::Fail("not here");
  }
  core::Status Install() override { return {}; }
  core::Status Uninstall() override { return {}; }
  core::Status PrepareEndpoint() override { return {}; }
  std::string EndpointName() override { return "the test endpoint"; }
  core::Result<std::unique_ptr<net::Listener>> Listen() override { return listen(); }
  core::Result<tunnelrpc::Peer> AuthorizeClient(net::Conn&) override {
    return tunnelrpc::Peer{"uid 1000", false};
  }
  fs::path LogPath() override { return log; }
};

// The manager's side: what the routine reported, and a stop the test asks for.
class ScriptedControl final : public ServiceControl {
 public:
  void ReportRunning() override { Note("running"); }
  void AwaitStop() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_; });
  }
  void ReportStopping() override { Note("stopping"); }
  void RequestStop() override {
    Note("stop requested");
    Stop();
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  Lines Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  void Note(std::string what) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(what));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  Lines reports_;      // guarded by mu_
};

class ServiceMain : public ::testing::Test {
 protected:
  ServiceMain() {
    // Unseeded std::rand() gives every test process the same folder, and ctest runs them at once.
    dir_ = fs::temp_directory_path() /
           ("hw-service-main-" + std::to_string(std::random_device{}()));
    system_.log = dir_ / "logs" / "service.log";
    platform_.prepare = [this] { prepared_ = true; };
  }
  ~ServiceMain() override {
    core::Logger::Get().CloseFile();
    core::Logger::Get().SetStderr(true);
    fs::remove_all(dir_);
  }
  std::string Log() const {
    std::ifstream in(system_.log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  ScriptedSystem system_;
  ScriptedControl control_;
  SessionPlatform platform_;
  bool prepared_ = false;
};

TEST_F(ServiceMain, ServingThatEndsStopsTheServiceWithAnErrorSoThatItIsStartedAgain) {
  system_.listen = [] { return std::make_unique<ClosedListener>(); };
  const ServiceExit exit = serviceMain(system_, control_, platform_, "1.2.3");
  EXPECT_EQ(exit, (ServiceExit{false, 1}));
  const Lines reports = control_.Reports();
  EXPECT_NE(std::find(reports.begin(), reports.end(), "stop requested"), reports.end());
  EXPECT_EQ(reports.back(), "stopping");
  EXPECT_NE(Log().find("service: serving ended: "), std::string::npos) << Log();
}

TEST_F(ServiceMain, AStopFromTheManagerEndsTheRunCleanly) {
  system_.listen = [] { return std::make_unique<testing::PipeListener>(); };
  std::thread manager([&] {
    while (control_.Reports().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    control_.Stop();
  });
  const ServiceExit exit = serviceMain(system_, control_, platform_, "1.2.3");
  manager.join();
  EXPECT_EQ(exit, (ServiceExit{false, 0}));
  EXPECT_EQ(control_.Reports(), (Lines{"running", "stopping"}));
  EXPECT_TRUE(prepared_);
  EXPECT_NE(Log().find("service stopped"), std::string::npos) << Log();
}

// Another service serves the endpoint: this one neither repairs nor creates anything.
TEST_F(ServiceMain, AServiceWithoutItsEndpointTouchesNothing) {
  system_.listen = []() -> core::Result<std::unique_ptr<net::Listener>> {
    return core::Fail("another Hushway service serves it (pid 42)");
  };
  const ServiceExit exit = serviceMain(system_, control_, platform_, "1.2.3");
  EXPECT_EQ(exit, (ServiceExit{true, 2}));
  EXPECT_FALSE(prepared_);
  EXPECT_EQ(control_.Reports(), Lines{});
  EXPECT_NE(
      Log().find("service: listen the test endpoint: another Hushway service serves it (pid 42)"),
      std::string::npos)
      << Log();
}

}  // namespace
}  // namespace hushway::app
