#include "platform/linux/desktop/linux_desktop.h"

#include "app/tray.h"
#include "core/log.h"
#include "hushway/build_settings.h"
#include "platform/linux/default_gateway.h"
#include "platform/linux/desktop_notifier.h"
#include "platform/linux/network_manager_wifi.h"
#include "platform/linux/running_program.h"
#include "platform/linux/status_notifier.h"
#include "platform/linux/desktop/tray_images.h"

namespace hushway::platform {
namespace {

namespace fs = std::filesystem;

class LinuxDesktop final : public app::TrayLink {
 public:
  explicit LinuxDesktop(DesktopOptions options)
      : options_(std::move(options)),
        notifier_(options_.sessionBus, build::kAppID),
        autostart_(options_.autostartEntry,
                   options_.exe.empty() ? RunningProgram() : options_.exe) {}

  void platformNotifyInit() override {}
  bool LaunchAtStartup() override { return autostart_.Enabled(); }
  bool SetLaunchAtStartup(bool enable) override { return autostart_.Set(enable); }
  core::json::OrderedJson CurrentWiFi() override {
    return NetworkManagerWiFi(options_.systemBus);
  }
  std::optional<app::LinkGateway> DefaultGateway() override { return platform::DefaultGateway(); }
  void OpenLocationSettings() override {}

 protected:
  bool createTray(const app::TrayLook& look, app::TrayActions actions) override {
    auto images = EmbeddedTrayImages();
    if (!images) {
      core::logf("tray: {}", images.error().text());
      return false;
    }
    auto tray = StatusNotifier::Start(options_.sessionBus, std::move(*images), look,
                                      std::move(actions));
    if (!tray) {
      core::logf("{}; running without a tray", tray.error().text());
      return false;
    }
    tray_ = std::move(*tray);
    return true;
  }
  bool iconShown() override { return tray_->Shown(); }
  void showTray(const app::TrayLook& look) override { tray_->Show(look); }
  void showNotification(const std::string& title, const std::string& message) override {
    notifier_.Show(title, message);
  }

 private:
  const DesktopOptions options_;
  DesktopNotifier notifier_;
  const Autostart autostart_;
  std::unique_ptr<StatusNotifier> tray_;  // made on the main thread before the shell runs
};

}  // namespace

std::unique_ptr<app::DesktopLink> NewDesktopLink(DesktopOptions options) {
  return std::make_unique<LinuxDesktop>(std::move(options));
}

}  // namespace hushway::platform
