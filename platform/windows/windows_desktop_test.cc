// The Windows desktop integration's decisions against recording fakes of the registry, the
// shell, the notification-area icon, the task scheduler and the Native Wi-Fi functions.
#include "platform/windows/windows_desktop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <random>

#include "app/embedded.h"
#include "tests/support/fake_shell.h"

namespace hushway::platform::windows {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

class FakeRegistry final : public UserRegistry {
 public:
  std::optional<std::string> ReadString(const std::string& key, const std::string& name) override {
    calls.push_back("read " + name);
    auto it = values.find(key + "|" + name);
    if (!keys.contains(key) || it == values.end()) return std::nullopt;
    return it->second;
  }
  bool CreateKey(const std::string& key) override {
    calls.push_back("create " + key);
    if (refuseCreate) return false;
    keys.insert(key);
    return true;
  }
  bool WriteString(const std::string& key, const std::string& name,
                   const std::string& value) override {
    calls.push_back("write " + name + "=" + value);
    values[key + "|" + name] = value;
    return true;
  }
  bool DeleteValue(const std::string& key, const std::string& name) override {
    calls.push_back("delete " + name);
    return values.erase(key + "|" + name) > 0;
  }
  std::set<std::string> keys;
  std::map<std::string, std::string> values;  // "key|name" -> value
  bool refuseCreate = false;
  Calls calls;
};

class FakeRunner final : public CommandRunner {
 public:
  core::Result<ProcessExit> Execute(const std::vector<std::string>& args) override {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    calls.push_back(line);
    return ProcessExit{1, "ERROR: The system cannot find the file specified."};
  }
  Calls calls;
};

class FakeShellCalls final : public ShellCalls {
 public:
  void SetAppUserModelId(const std::string& id) override { calls.push_back("aumid " + id); }
  void OpenUri(const std::string& uri) override { calls.push_back("open " + uri); }
  Calls calls;
};

// Records into a list the test owns, which outlives the link that owns the icon.
class FakeIcon final : public NotifyIcon {
 public:
  explicit FakeIcon(Calls& calls) : calls(calls) {}
  bool Add(const app::TrayLook& look, std::function<void(TrayCommand)> onCommand) override {
    calls.push_back("add " + Describe(look));
    command = std::move(onCommand);
    return available;
  }
  bool Shown() override { return shown; }
  void Modify(const app::TrayLook& look) override { calls.push_back("modify " + Describe(look)); }
  void Delete() override { calls.push_back("delete"); }
  void Balloon(const std::string& title, const std::string& message) override {
    calls.push_back("balloon " + title + "|" + message);
  }
  static std::string Describe(const app::TrayLook& l) {
    return (l.connected ? "connected|" : "normal|") + l.tooltip;
  }
  bool available = true;
  bool shown = true;  // taken by the taskbar
  std::function<void(TrayCommand)> command;
  Calls& calls;
};

// Interfaces as the API lays them out; the attributes of each connected one, or a query result.
struct FakeInterface {
  std::uint32_t state;  // 1 connected
  std::uint32_t query = 0;
  std::string ssid = "";
  bool secured = false;
  std::uint32_t ssidLength = 0xffffffff;  // the name's length unless set
};

class FakeWlan final : public WlanApi {
 public:
  bool Bind() override {
    calls.push_back("bind");
    return bound;
  }
  std::uint32_t OpenHandle(std::uint32_t version, void** handle) override {
    calls.push_back("open " + std::to_string(version));
    *handle = this;
    return openResult;
  }
  void CloseHandle(void*) override { calls.push_back("close"); }
  std::uint32_t EnumInterfaces(void*, const std::uint8_t** list) override {
    calls.push_back("enum");
    if (enumResult != 0) return enumResult;
    list_.assign(wlan_layout::kListItems + interfaces.size() * wlan_layout::kInterfaceSize, 0);
    Put(list_, 0, std::uint32_t(interfaces.size()));
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
      const std::size_t at = wlan_layout::kListItems + i * wlan_layout::kInterfaceSize;
      list_[at] = std::uint8_t(i + 1);  // the GUID's first byte names the interface
      Put(list_, at + wlan_layout::kInterfaceState, interfaces[i].state);
    }
    *list = list_.data();
    return 0;
  }
  std::uint32_t QueryCurrentConnection(void*, const std::uint8_t* guid,
                                       const std::uint8_t** attributes,
                                       std::uint32_t* size) override {
    const FakeInterface& f = interfaces[guid[0] - 1];
    calls.push_back("query " + std::to_string(guid[0]));
    if (f.query != 0) return f.query;
    auto& a = attributes_.emplace_back(wlan_layout::kAttributesSize, 0);
    Put(a, wlan_layout::kSsidLength,
        f.ssidLength == 0xffffffff ? std::uint32_t(f.ssid.size()) : f.ssidLength);
    std::copy(f.ssid.begin(), f.ssid.end(), a.begin() + wlan_layout::kSsid);
    Put(a, wlan_layout::kSecurityEnabled, f.secured ? 1 : 0);
    *attributes = a.data();
    *size = std::uint32_t(a.size());
    return 0;
  }
  void FreeMemory(const void* memory) override {
    calls.push_back(memory == list_.data() ? "free list" : "free attributes");
  }

  bool bound = true;
  std::uint32_t openResult = 0, enumResult = 0;
  std::vector<FakeInterface> interfaces;
  Calls calls;

 private:
  static void Put(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
  }
  std::vector<std::uint8_t> list_;
  std::vector<std::vector<std::uint8_t>> attributes_;
};

TEST(WindowsWiFi, RecordsFromTheInterfaceListAndConnectionAttributes) {
  struct Case {
    const char* name;
    std::vector<FakeInterface> interfaces;
    const char* want;
    Calls calls;
  } cases[] = {
      {"connected secured",
       {{1, 0, "Home Net", true}},
       R"({"connected":true,"ssid":"Home Net","secured":true})",
       {"bind", "open 2", "enum", "query 1", "free attributes", "free list", "close"}},
      {"connected open",
       {{4, 0, "x"}, {1, 0, "Cafe", false}},
       R"({"connected":true,"ssid":"Cafe","secured":false})",
       {"bind", "open 2", "enum", "query 2", "free attributes", "free list", "close"}},
      {"name withheld (empty)",
       {{1, 0, "", true}},
       R"({"connected":true,"secured":true,"error":"location"})",
       {"bind", "open 2", "enum", "query 1", "free attributes", "free list", "close"}},
      {"name withheld (access denied)",
       {{1, 5}},
       R"({"connected":true,"secured":false,"error":"location"})",
       {"bind", "open 2", "enum", "query 1", "free list", "close"}},
      {"overlong length keeps 32 bytes",
       {{1, 0, std::string(32, 'n'), false, 40}},
       nullptr,
       {"bind", "open 2", "enum", "query 1", "free attributes", "free list", "close"}},
      {"the first connected interface that yields details",
       {{1, 87}, {1, 0, "Second", true}},
       R"({"connected":true,"ssid":"Second","secured":true})",
       {"bind", "open 2", "enum", "query 1", "query 2", "free attributes", "free list",
        "close"}},
      {"not connected",
       {{4}},
       R"({"connected":false,"secured":false})",
       {"bind", "open 2", "enum", "free list", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWlan wlan;
    wlan.interfaces = c.interfaces;
    const core::json::OrderedJson got = CurrentWiFi(wlan);
    if (c.want != nullptr) {
      EXPECT_EQ(core::json::Dump(got), c.want);
    } else {
      EXPECT_EQ(got["ssid"], std::string(32, 'n'));
    }
    EXPECT_EQ(wlan.calls, c.calls);
  }
}

TEST(WindowsWiFi, WithoutTheServiceItIsUnavailable) {
  const std::string unavailable = R"({"connected":false,"secured":false,"error":"unavailable"})";
  FakeWlan unbound;
  unbound.bound = false;
  EXPECT_EQ(core::json::Dump(CurrentWiFi(unbound)), unavailable);
  EXPECT_EQ(unbound.calls, Calls{"bind"});
  FakeWlan closed;
  closed.openResult = 1062;  // the service is not running
  EXPECT_EQ(core::json::Dump(CurrentWiFi(closed)), unavailable);
  EXPECT_EQ(closed.calls, (Calls{"bind", "open 2"}));
  FakeWlan failing;
  failing.enumResult = 1;
  EXPECT_EQ(core::json::Dump(CurrentWiFi(failing)), unavailable);
  EXPECT_EQ(failing.calls, (Calls{"bind", "open 2", "enum", "close"}));
}

TEST(WindowsStartup, TheRunValueHoldsTheQuotedPathAndTheFlag) {
  FakeRegistry registry;
  FakeRunner runner;
  const std::string exe = "C:\\Program Files\\Corvane Hushway\\hushway.exe";
  EXPECT_FALSE(LaunchAtStartup(registry));
  EXPECT_FALSE(SetLaunchAtStartup(registry, runner, exe, false));  // nothing there: no error
  EXPECT_TRUE(SetLaunchAtStartup(registry, runner, exe, true));
  EXPECT_TRUE(SetLaunchAtStartup(registry, runner, exe, true));
  EXPECT_EQ(registry.values,
            (std::map<std::string, std::string>{
                {std::string(kRunKey) + "|Corvane Hushway",
                 "\"C:\\Program Files\\Corvane Hushway\\hushway.exe\" --tray"}}));
  EXPECT_TRUE(LaunchAtStartup(registry));
  EXPECT_FALSE(SetLaunchAtStartup(registry, runner, exe, false));
  EXPECT_TRUE(registry.values.empty());
  // The old scheduled task is removed first, every time.
  EXPECT_EQ(runner.calls, Calls(4, "schtasks /Delete /TN Corvane Hushway /F"));
  EXPECT_EQ(registry.calls[1], "create " + std::string(kRunKey));
}

TEST(WindowsStartup, AnUnknownPathOrAnUnopenableKeyAnswersWhatIsThere) {
  FakeRegistry registry;
  FakeRunner runner;
  EXPECT_FALSE(SetLaunchAtStartup(registry, runner, "", true));
  EXPECT_TRUE(registry.values.empty());
  registry.refuseCreate = true;
  EXPECT_FALSE(SetLaunchAtStartup(registry, runner, "C:\\hushway.exe", true));
  EXPECT_EQ(registry.calls.back(), "read Corvane Hushway");
}

class WindowsIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hushway-id-" + std::to_string(std::random_device()()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(WindowsIdentityTest, WritesTheIconOnceAndRegistersNameAndIcon) {
  FakeRegistry registry;
  FakeShellCalls shell;
  RegisterNotifyIdentity(dir_ / "Local", registry, shell);
  const fs::path icon = dir_ / "Local" / "CorvaneHushway" / "app.ico";
  std::ifstream in(icon, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), app::embedded::AppIcon());
  EXPECT_EQ(registry.calls, (Calls{"create " + std::string(kIdentityKey),
                                   "write DisplayName=Corvane Hushway",
                                   "write IconUri=" + icon.string()}));
  EXPECT_EQ(shell.calls, Calls{"aumid CorvaneHushway"});

  // An icon already there is kept; a registry that refuses costs only its values.
  std::ofstream(icon, std::ios::trunc) << "kept";
  registry.refuseCreate = true;
  RegisterNotifyIdentity(dir_ / "Local", registry, shell);
  std::ifstream again(icon);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "kept");
  EXPECT_EQ(shell.calls.size(), 2u);
}

TEST(WindowsTray, MenuFollowsTheLook) {
  EXPECT_EQ(TrayMenu(app::TrayLook()),
            (std::vector<MenuEntry>{{0, "Disconnected", false, false},
                                    {0, "", true, true},
                                    {1, "Show Hushway", true, false},
                                    {2, "Connect", true, false},
                                    {0, "", true, true},
                                    {3, "Quit", true, false}}));
  const app::TrayLook on{true, "Hushway — connected", "Connected", "Disconnect"};
  EXPECT_EQ(TrayMenu(on)[0].label, "Connected");
  EXPECT_EQ(TrayMenu(on)[3].label, "Disconnect");
}

struct Parts {
  FakeShellCalls* shell;
  FakeIcon* icon;
  Calls iconCalls;
};

std::unique_ptr<app::DesktopLink> Link(Parts& p, bool iconAvailable = true) {
  WindowsDesktopParts parts;
  auto registry = std::make_unique<FakeRegistry>();
  auto shell = std::make_unique<FakeShellCalls>();
  auto icon = std::make_unique<FakeIcon>(p.iconCalls);
  icon->available = iconAvailable;
  p.shell = shell.get();
  p.icon = icon.get();
  parts.registry = std::move(registry);
  parts.shell = std::move(shell);
  parts.icon = std::move(icon);
  parts.wlan = std::make_unique<FakeWlan>();
  parts.runner = std::make_unique<FakeRunner>();
  parts.exe = "C:\\hushway.exe";
  return NewWindowsDesktop(std::move(parts));
}

TEST(WindowsDesktop, TheIconIsAddedModifiedAndDeletedAndNotificationsAreBalloons) {
  testing::FakeShell shell;
  std::vector<std::string> actions;
  Parts p;
  {
    auto link = Link(p);
    link->setupTray(shell, {.show = [&] { actions.push_back("show"); },
                            .toggle = [&] { actions.push_back("toggle"); },
                            .quit = [&] { actions.push_back("quit"); },
                            .quitting = [] { return false; }});
    EXPECT_TRUE(link->HasTray());
    engine::Snapshot s;
    s.State = "connected";
    link->updateTray(s);
    shell.RunDispatched();
    link->notifyState({.snapshot = s, .previous = "connecting", .label = "Oslo, NO",
                       .takeSwitching = [] { return false; }});
    p.icon->command(TrayCommand::kShow);
    p.icon->command(TrayCommand::kToggle);
    p.icon->command(TrayCommand::kQuit);
    shell.RunDispatched();
    link->OpenLocationSettings();
    EXPECT_EQ(p.shell->calls, Calls{"open ms-settings:privacy-location"});
  }
  EXPECT_EQ(p.iconCalls, (Calls{"add normal|Hushway — disconnected",
                                  "modify connected|Hushway — connected",
                                  "balloon Corvane Hushway|Connected — Oslo, NO", "delete"}));
  EXPECT_EQ(actions, (std::vector<std::string>{"show", "toggle", "quit"}));
}

TEST(WindowsDesktop, AnIconTheTaskbarTakesOnlyLaterIsNoTrayUntilThenButFollowsTheState) {
  // At sign-in the taskbar may not be up: until it takes the icon there is nothing to hide the
  // window behind, but the icon it takes shows the state of the moment.
  testing::FakeShell shell;
  Parts p;
  auto link = Link(p);
  p.icon->shown = false;
  link->setupTray(shell, {.show = [] {}, .toggle = [] {}, .quit = [] {},
                          .quitting = [] { return false; }});
  EXPECT_FALSE(link->HasTray());
  engine::Snapshot s;
  s.State = "connected";
  link->updateTray(s);
  shell.RunDispatched();
  p.icon->shown = true;
  EXPECT_TRUE(link->HasTray());
  EXPECT_EQ(p.iconCalls,
            (Calls{"add normal|Hushway — disconnected", "modify connected|Hushway — connected"}));
}

TEST(WindowsDesktop, WithoutAnIconThereIsNoTrayAndNoBalloon) {
  testing::FakeShell shell;
  Parts p;
  auto link = Link(p, false);
  link->setupTray(shell, {.show = [] {}, .toggle = [] {}, .quit = [] {},
                          .quitting = [] { return false; }});
  EXPECT_FALSE(link->HasTray());
  link->Notify("", "hello");
  link.reset();
  EXPECT_EQ(p.iconCalls, Calls{"add normal|Hushway — disconnected"});
}

}  // namespace
}  // namespace hushway::platform::windows
