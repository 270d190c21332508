#include "app/desktop_link.h"

namespace hushway::app {
namespace {

class NoDesktop final : public DesktopLink {
 public:
  void setupTray(Shell&, TrayActions) override {}
  bool HasTray() override { return false; }
  void updateTray(const engine::Snapshot&) override {}
  void platformNotifyInit() override {}
  void notifyState(const StateChange&) override {}
  void Notify(const std::string&, const std::string&) override {}
  bool LaunchAtStartup() override { return false; }
  bool SetLaunchAtStartup(bool) override { return false; }
  core::json::OrderedJson CurrentWiFi() override {
    return {{"connected", false}, {"secured", false}, {"error", "unavailable"}};
  }
  void OpenLocationSettings() override {}
};

}  // namespace

std::unique_ptr<DesktopLink> NoDesktopLink() { return std::make_unique<NoDesktop>(); }

}  // namespace hushway::app
