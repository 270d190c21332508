// The whole desktop application in a real window: the GTK shell with WebKitGTK on a headless X
// server, the embedded page, App, and an in-process engine with the real adapter and router in
// the namespace lab, connected to the development gateway. The test drives the page through
// the bridge as a person would through the window: a call, the events that follow, a second
// launch, the close button and the exit dialog; it saves a screenshot of the connected window.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/account_link.h"
#include "app/app.h"
#include "app/buildinfo.h"
#include "app/system_info.h"
#include "app/tray.h"
#include "core/log.h"
#include "platform/linux/desktop/curl_http_client.h"
#include "platform/linux/desktop/secret_service_sealer.h"
#include "platform/linux/desktop/shell_gtk.h"
#include "tests/session/lab.h"
#include "tests/support/refused_moves.h"
#include "tests/support/own_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/tls_peer.h"
#include "tests/support/xvfb.h"
#include "tools/accountd/accountd.h"
#include "tools/accountd/accounts.h"

#ifndef HUSHWAY_BINARY
#error "HUSHWAY_BINARY must name the hushway program for the second launch"
#endif
#ifndef HUSHWAY_SCREENSHOTS
#error "HUSHWAY_SCREENSHOTS must name the folder for the screenshot"
#endif

namespace hushway::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

GtkWindow* MainWindow() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (GTK_IS_APPLICATION_WINDOW(w)) found = w;
  }
  g_list_free(all);
  return found;
}

// Runs `fn` on the shell's main thread and waits (bounded) for its answer. The promise is
// shared: an answer that comes after the wait gave up must still land somewhere alive.
template <typename T>
using Answer = std::shared_ptr<std::promise<T>>;
template <typename T>
std::optional<T> OnMain(platform::GtkShell& shell, std::function<void(Answer<T>)> fn) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  shell.Dispatch([p, fn] { fn(p); });
  if (f.wait_for(15s) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// The value of a JavaScript expression in the page, as JSON text; nothing when it fails.
std::optional<std::string> Eval(platform::GtkShell& shell, const std::string& js) {
  using Json = std::optional<std::string>;
  auto got = OnMain<Json>(shell, [js](Answer<Json> p) {
    GtkWindow* w = MainWindow();
    if (w == nullptr) return p->set_value(std::nullopt);
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w)));
    webkit_web_view_evaluate_javascript(
        view, js.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          const std::unique_ptr<Answer<Json>> promise(static_cast<Answer<Json>*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (v == nullptr) {
            g_error_free(err);
            return (*promise)->set_value(std::nullopt);
          }
          char* json = jsc_value_to_json(v, 0);
          (*promise)->set_value(std::string(json ? json : "undefined"));
          g_free(json);
          g_object_unref(v);
        },
        new Answer<Json>(p));
  });
  return got.value_or(std::nullopt);
}

bool WaitFor(const std::function<bool()>& ok, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return ok();
}

bool WindowVisible(platform::GtkShell& shell) {
  return OnMain<bool>(shell, [](Answer<bool> p) {
           GtkWindow* w = MainWindow();
           p->set_value(w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w)));
         }).value_or(false);
}

// Saves what the X server shows of the window; answers how many colours it holds.
int Screenshot(platform::GtkShell& shell, const fs::path& file) {
  return OnMain<int>(shell, [file](Answer<int> p) {
           GtkWindow* w = MainWindow();
           GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
           if (gw == nullptr) return p->set_value(0);
           GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw),
                                                        gdk_window_get_height(gw));
           if (shot == nullptr) return p->set_value(0);
           gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
           std::set<std::uint32_t> colours;
           const int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
           const guchar* px = gdk_pixbuf_get_pixels(shot);
           for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 2) {
             for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 2) {
               const guchar* c = px + y * stride + x * n;
               colours.insert(c[0] << 16 | c[1] << 8 | c[2]);
             }
           }
           g_object_unref(shot);
           p->set_value(static_cast<int>(colours.size()));
         }).value_or(0);
}

// Runs the program again as a second launch would; its exit status, or -1 when it did not
// end within the limit.
int SecondLaunch() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::execl(HUSHWAY_BINARY, "hushway", nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Every folder and file under `root` (itself included) that anyone but its owner may read,
// write or enter, with its mode.
std::vector<std::string> OpenToOthers(const fs::path& root) {
  std::vector<std::string> open;
  const auto note = [&](const fs::path& p) {
    const fs::perms mode = fs::symlink_status(p).permissions();
    if ((mode & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
      open.push_back(fmt::format("{} {:o}", fs::relative(p, root.parent_path()).string(),
                                 static_cast<unsigned>(mode & fs::perms::mask)));
    }
  };
  note(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_symlink()) note(entry.path());
  }
  return open;
}

// A fresh home for the application, its X display and its session bus, in the environment.
fs::path DesktopHome(const Xvfb& x, const PrivateBus& bus) {
  const fs::path home =
      fs::temp_directory_path() / ("hushway-desktop-home-" + std::to_string(::getpid()));
  fs::remove_all(home);
  for (const char* d : {"config", "data", "cache", "run"}) fs::create_directories(home / d);
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  return home;
}

// A panel that shows the tray icon, so that "--tray" starts the window hidden; nothing else of
// the desktop.
class PanelTray final : public app::TrayLink {
 public:
  void platformNotifyInit() override {}
  bool LaunchAtStartup() override { return false; }
  bool SetLaunchAtStartup(bool) override { return false; }
  core::json::OrderedJson CurrentWiFi() override {
    return {{"connected", false}, {"secured", false}, {"error", "unavailable"}};
  }
  void OpenLocationSettings() override {}

 protected:
  bool createTray(const app::TrayLook&, app::TrayActions) override { return true; }
  void showTray(const app::TrayLook&) override {}
  void showNotification(const std::string&, const std::string&) override {}
};

// The desktop's surroundings: a headless X server, a session bus, a fresh home and the namespace
// lab with an engine on the real adapter. The window, WebKit's helper processes and the engine
// all live in the client namespace, where each test runs. GTK and WebKit start once per
// process, so each test runs in a process of its own.
class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "the namespace lab needs root";
    ranInChild_ = !RunsInOwnProcess();
    if (ranInChild_) return;
    x_ = std::make_unique<Xvfb>();
    if (!x_->ok()) GTEST_SKIP() << "no Xvfb (scripts/setup.sh installs it)";
    bus_ = std::make_unique<PrivateBus>("desktop");
    ASSERT_TRUE(bus_->ok());
    home_ = DesktopHome(*x_, *bus_);
    lab_ = std::make_unique<NetnsSessionLab>("dk");
    ASSERT_TRUE(lab_->ns.ok());
    ASSERT_TRUE(lab_->Start());
    eng_ = std::shared_ptr<engine::Engine>(std::move(lab_->eng));
    rootNs_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(EnterNetns(lab_->ns.client()));
  }
  void TearDown() override {
    if (rootNs_ >= 0) {
      ::setns(rootNs_, CLONE_NEWNET);
      ::close(rootNs_);
    }
    core::Logger::Get().CloseFile();
    if (!home_.empty()) fs::remove_all(home_);
  }

  // The application's parts around the lab's engine, inside this process.
  app::AppParts LocalParts() {
    app::AppParts parts;
    parts.newBackend = [eng = eng_] {
      return app::BackendChoice{eng, "local"};
    };
    parts.configDir = home_ / "config";
    parts.version = app::buildinfo::EmbeddedVersion();
    parts.desktop = std::make_unique<PanelTray>();
    return parts;
  }

  bool ranInChild_ = false;  // the test ran in a child process; nothing is left to do here
  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<PrivateBus> bus_;
  fs::path home_;
  std::unique_ptr<NetnsSessionLab> lab_;
  std::shared_ptr<engine::Engine> eng_;
  int rootNs_ = -1;
};

TEST_F(DesktopWindow, RunsThePageWithAnInProcessEngineInTheNamespaceLab) {
  if (ranInChild_) return;
  app::AppParts parts = LocalParts();
  parts.defaultGateway = lab_->gw.Address();

  platform::GtkShell shell;
  struct Seen {
    std::string methods, hiddenAtStart, secondLaunch, shownAfter, connected, shotColours,
        keptOpen, dialogShown;
  } seen;
  std::thread driver([&] {
    const auto page = [&](const std::string& js) { return Eval(shell, js).value_or("<none>"); };
    WaitFor([&] { return page("window.appMethods ? Object.keys(window.appMethods).length : 0") == "35"; }, 40s);
    seen.methods = page("Object.keys(window.appMethods).length");
    seen.hiddenAtStart = WindowVisible(shell) ? "shown" : "hidden";
    seen.secondLaunch = std::to_string(SecondLaunch());
    WaitFor([&] { return WindowVisible(shell); }, 10s);
    seen.shownAfter = WindowVisible(shell) ? "shown" : "hidden";

    // A call: the page's own way into the app view, then Connect to the default gateway.
    page("enterApp('account', 'ann'); appMethods.Connect('', 'ann', 's3cret', 'account', 'tcp'); true");
    WaitFor([&] { return page("state.connected") == "true"; }, 30s);
    seen.connected = page("state.connected");
    std::this_thread::sleep_for(1s);  // let the connected view paint
    fs::create_directories(HUSHWAY_SCREENSHOTS);
    seen.shotColours =
        std::to_string(Screenshot(shell, fs::path(HUSHWAY_SCREENSHOTS) / "desktop-connected.png"));

    // The close button while connected: the window stays and the page asks.
    OnMain<bool>(shell, [](Answer<bool> p) {
      gtk_window_close(MainWindow());
      p->set_value(true);
    });
    WaitFor([&] { return page("!document.getElementById('exit-dialog').hidden") == "true"; }, 10s);
    seen.keptOpen = WindowVisible(shell) ? "open" : "closed";
    seen.dialogShown = page("!document.getElementById('exit-dialog').hidden");
    page("document.getElementById('exit-confirm').click(); true");
    // Whatever happened above, the application ends.
    std::this_thread::sleep_for(5s);
    shell.Dispatch([&] { shell.Quit(); });
  });
  const int code = app::RunDesktop({"--tray"}, shell, std::move(parts));
  driver.join();

  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen.methods, "35");
  EXPECT_EQ(seen.hiddenAtStart, "hidden");
  EXPECT_EQ(seen.secondLaunch, "0");
  EXPECT_EQ(seen.shownAfter, "shown");
  EXPECT_EQ(seen.connected, "true");
  EXPECT_GT(std::stoi(seen.shotColours), 20) << "the screenshot is blank";
  EXPECT_EQ(seen.keptOpen, "open");
  EXPECT_EQ(seen.dialogShown, "true");
  // The exit dialog's consent ended the session before the window went.
  EXPECT_EQ(eng_->Snapshot().State, engine::kDisconnected);
  std::ifstream log(home_ / "config" / "CorvaneHushway" / "logs" / "hushway.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("=== Hushway " + app::buildinfo::EmbeddedVersion() + " starting (linux/"),
            std::string::npos);
  EXPECT_NE(text.find("tunnel backend: local"), std::string::npos);
  // The log, the secrets and the page's storage (account name, usage, trusted Wi-Fi names) are
  // the user's alone from the first start.
  const fs::path data = home_ / "config" / "CorvaneHushway";
  EXPECT_TRUE(fs::exists(data / "webview")) << "the web view kept nothing to check";
  EXPECT_EQ(OpenToOthers(data), std::vector<std::string>{});
}


// A person's whole way through the real window: sign in against the development account
// service, which lists the lab's gateway; connect to it with the power button; open the usage
// page; disconnect.
TEST_F(DesktopWindow, SignsInConnectsShowsUsageAndDisconnects) {
  if (ranInChild_) return;
  // The account service on the client's loopback, with a certificate the lab's trust holds.
  const testsupport::Identity id = lab_->gw.ca().Issue({"127.0.0.1"});
  std::ofstream(home_ / "cert.pem") << id.CertPem();
  std::ofstream(home_ / "key.pem") << id.KeyPem();
  std::ofstream(home_ / "servers.json")
      << R"({"version":1,"updated":"lab","servers":[{"code":"lab","city":"Lab","country":"Namespace","host":")"
      << lab_->gw.Address() << R"(","port":443}]})";
  accountd::Options o;
  o.listen = "127.0.0.1:0";
  o.certFile = (home_ / "cert.pem").string();
  o.keyFile = (home_ / "key.pem").string();
  o.accounts = *accountd::ParseAccounts(
      R"({"users":[{"username":"ann","password":"s3cret","tier":"plus","plan":"Hush Plus","active":true,"status":"active"}]})");
  o.serversFile = (home_ / "servers.json").string();
  o.powBits = 8;
  auto accounts = accountd::AccountService::Start(std::move(o));
  ASSERT_TRUE(accounts.has_value()) << accounts.error().text();
  ::setenv("HUSHWAY_ACCOUNT_URL", ("https://" + (*accounts)->Address()).c_str(), 1);

  app::AppParts parts = LocalParts();
  parts.account = app::NewAccountLink(platform::newPlatformHttpClient(),
                                      platform::newPlatformSealer(),
                                      app::dataFolder(parts.configDir));

  platform::GtkShell shell;
  struct Seen {
    std::string signedIn, connected, usageShown, disconnected;
  } seen;
  std::thread driver([&] {
    const auto page = [&](const std::string& js) { return Eval(shell, js).value_or("<none>"); };
    WaitFor([&] { return page("window.appMethods ? Object.keys(window.appMethods).length : 0") == "35"; }, 40s);
    page("document.getElementById('signin-user').value = 'ann';"
         "document.getElementById('signin-pass').value = 's3cret';"
         "document.getElementById('signin-btn').click(); true");
    WaitFor([&] { return page("state.inApp && state.email") == "\"ann\""; }, 30s);
    seen.signedIn = page("state.inApp && state.email");

    page("document.getElementById('power-btn').click(); true");
    WaitFor([&] { return page("state.connected") == "true"; }, 40s);
    seen.connected = page("state.connected");

    page("document.querySelector('.nav-btn[data-page=usage]').click(); true");
    seen.usageShown = page("!document.getElementById('page-usage').hidden");

    page("goPage('home'); document.getElementById('power-btn').click(); true");
    WaitFor([&] { return eng_->Snapshot().State == engine::kDisconnected; }, 30s);
    seen.disconnected = eng_->Snapshot().State;
    shell.Dispatch([&] { shell.Quit(); });
  });
  const int code = app::RunDesktop({}, shell, std::move(parts));
  driver.join();
  accounts->reset();
  ::unsetenv("HUSHWAY_ACCOUNT_URL");

  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen.signedIn, "\"ann\"");
  EXPECT_EQ(seen.connected, "true");
  EXPECT_EQ(seen.usageShown, "true");
  EXPECT_EQ(seen.disconnected, engine::kDisconnected);
}

}  // namespace
}  // namespace hushway::testing
