// The fixture of the support bundle tests: an App over a fake backend and fake shell whose
// log lives in a temporary configuration folder.
#pragma once

#include <filesystem>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "app/app.h"
#include "core/log.h"
#include "tests/support/fake_control.h"
#include "tests/support/fake_shell.h"

namespace hushway::app {

namespace fs = std::filesystem;
using testing::FakeControl;
using testing::FakeShell;

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hushway-bundle-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    core::Logger::Get().SetStderr(false);
  }
  void TearDown() override {
    app_.reset();
    core::Logger::Get().CloseFile();
    core::Logger::Get().SetStderr(true);
    fs::remove_all(dir_);
  }
  App& Started(const fs::path& serviceLog) {
    AppParts parts;
    auto owned = std::make_unique<FakeControl>();
    backend_ = owned.get();
    parts.newBackend = [o = std::make_shared<std::unique_ptr<FakeControl>>(std::move(owned))] {
      return BackendChoice{std::move(*o), "local"};
    };
    parts.configDir = dir_ / "config";
    parts.serviceLog = serviceLog;
    parts.version = "0.1.2";
    app_ = std::make_unique<App>(shell_, std::move(parts));
    app_->ServiceStartup();
    return *app_;
  }

  fs::path dir_;
  FakeShell shell_;
  FakeControl* backend_ = nullptr;
  std::unique_ptr<App> app_;
};

}  // namespace hushway::app
