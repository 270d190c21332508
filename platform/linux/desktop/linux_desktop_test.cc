// The Linux desktop link as the application drives it, against a stand-in panel watcher and
// notification service on a private bus.
#include "platform/linux/desktop/linux_desktop.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <random>
#include <thread>

#include "app/tray.h"
#include "hushway/build_settings.h"
#include "tests/support/fake_desktop_services.h"
#include "tests/support/fake_shell.h"
#include "tests/support/private_bus.h"

namespace hushway::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeNotifications;
using testing::FakeShell;
using testing::FakeWatcher;
using testing::PrivateBus;

class LinuxDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << "dbus-daemon did not start";
    dir_ = fs::temp_directory_path() / ("hushway-desk-" + std::to_string(std::random_device()()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<app::DesktopLink> Link() {
    return NewDesktopLink({.sessionBus = bus_.address(),
                           .systemBus = bus_.address(),
                           .autostartEntry = dir_ / "autostart" / "hushway.desktop",
                           .exe = "/opt/hushway/hushway"});
  }
  app::TrayActions Actions() {
    return {.show = [this] { calls_.push_back("show"); },
            .toggle = [this] { calls_.push_back("toggle"); },
            .quit = [this] { calls_.push_back("quit"); },
            .quitting = [] { return false; }};
  }

  PrivateBus bus_{"desktop"};
  fs::path dir_;
  FakeShell shell_;
  std::vector<std::string> calls_;  // main thread (the test) only
};

TEST_F(LinuxDesktopTest, TheTrayFollowsTheStateAndChangesAreAnnounced) {
  FakeWatcher watcher(bus_.address());
  FakeNotifications daemon(bus_.address(), false);
  auto link = Link();
  link->setupTray(shell_, Actions());
  ASSERT_TRUE(link->HasTray());
  ASSERT_EQ(watcher.WaitForLines(1).size(), 1u);

  engine::Snapshot s;
  s.State = "connected";
  s.Endpoint = "oslo.gw.test";
  s.ServerIP = "203.0.113.5";
  link->updateTray(s);
  shell_.RunDispatched();  // the main thread applies it
  EXPECT_EQ(watcher.WaitForLines(4),
            (std::vector<std::string>{watcher.Lines()[0], "NewIcon", "NewToolTip",
                                      "labels 1=Connected 4=Disconnect"}));

  link->notifyState({.snapshot = s, .previous = "connecting", .label = "Oslo, NO",
                     .takeSwitching = [] { return false; }});
  link->Notify("", "Signed in.");
  const std::string hints = "desktop-entry=" + std::string(build::kAppID) + " suppress-sound=1";
  EXPECT_EQ(daemon.WaitForLines(2),
            (std::vector<std::string>{
                fmt::format("Corvane Hushway|{}|Corvane Hushway|Connected — Oslo, NO · "
                            "203.0.113.5|{}|5000",
                            build::kAppID, hints),
                fmt::format("Corvane Hushway|{}|Corvane Hushway|Signed in.|{}|5000",
                            build::kAppID, hints)}));
}

// A watcher with no host takes the item, but no panel shows it: the application must not hide
// its window behind it ("--tray"), until a panel comes.
TEST_F(LinuxDesktopTest, AWatcherWithoutAHostIsNoTrayUntilAPanelComes) {
  FakeWatcher watcher(bus_.address(), false);
  auto link = Link();
  link->setupTray(shell_, Actions());
  ASSERT_EQ(watcher.WaitForLines(1).size(), 1u);
  EXPECT_FALSE(link->HasTray());
  watcher.SetHost(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!link->HasTray() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(link->HasTray());
}

TEST_F(LinuxDesktopTest, WithoutAPanelThereIsNoTrayButTheRestWorks) {
  auto link = Link();
  link->setupTray(shell_, Actions());
  EXPECT_FALSE(link->HasTray());
  link->updateTray(engine::Snapshot());
  shell_.RunDispatched();

  EXPECT_FALSE(link->LaunchAtStartup());
  EXPECT_TRUE(link->SetLaunchAtStartup(true));
  EXPECT_TRUE(fs::exists(dir_ / "autostart" / "hushway.desktop"));
  EXPECT_TRUE(link->LaunchAtStartup());
  EXPECT_FALSE(link->SetLaunchAtStartup(false));
  // No NetworkManager on this bus.
  EXPECT_EQ(core::json::Dump(link->CurrentWiFi()),
            R"({"connected":false,"secured":false,"error":"unavailable"})");
  link->OpenLocationSettings();
}

}  // namespace
}  // namespace hushway::platform
