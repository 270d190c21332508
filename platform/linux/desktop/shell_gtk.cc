#include "platform/linux/desktop/shell_gtk.h"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "app/assets.h"
#include "app/bridge.h"
#include "app/system_info.h"
#include "core/log.h"
#include "core/task.h"

namespace hushway::platform {

namespace {
constexpr const char kScheme[] = "hushway";
constexpr const char kOrigin[] = "hushway://app";
constexpr const char kMessageHandler[] = "hushway";
// WebKit's DMA-BUF renderer needs a GPU render node; without one (a virtual machine, a
// headless X server behind VNC) the window stays blank, so the older path is used then. A
// value the user set is kept.
void ChooseRenderer() {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return;
  std::error_code ec;
  for (const auto& node : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (node.path().filename().string().starts_with("renderD")) return;
  }
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace

struct GtkShell::Gtk {
  GtkShell* shell = nullptr;
  app::ShellHost* host = nullptr;
  const app::ShellSettings* settings = nullptr;
  GtkApplication* application = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool closing = false;  // Quit was asked: the window closes without the hook

  // The scheme's only host serves the embedded page and runtime module; nothing else exists.
  static void ServeRequest(WebKitURISchemeRequest* request, gpointer) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto asset = app::FindAsset(path ? path : "");
    if (!uri.starts_with(std::string(kOrigin) + "/") || !asset) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The bytes live inside the program for its whole life: the stream only borrows them.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    const std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Only the page at our own origin may call in; any other document (there should be none)
  // is ignored.
  static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* g = static_cast<Gtk*>(self);
    const char* at = webkit_web_view_get_uri(g->view);
    if (at == nullptr || !std::string(at).starts_with(std::string(kOrigin) + "/")) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    auto call = app::ParsePageCall(text);
    g_free(text);
    if (!call) {
      core::logf("shell: {}", call.error().text());
      return;
    }
    g->Handle(std::move(*call));
  }

  void Handle(app::PageCall call) {
    if (const std::string_view method = app::AppMethod(call.name); !method.empty()) {
      shell->calls_.Add(1);
      // Slow calls (a dialog, a probe) must not hold up the window or each other.
      core::Go("page call", shell->calls_,
               [shell = shell, host = host, call = std::move(call), method = std::string(method)] {
                 auto answer = host->Call(method, call.args);
                 shell->Dispatch([shell, id = call.id, answer = std::move(answer)] {
                   if (shell->gtk_->view) shell->gtk_->Evaluate(app::ResolveScript(id, answer));
                 });
               });
      return;
    }
    Evaluate(app::ResolveScript(call.id, WindowCall(call)));
  }

  // The page's window helpers and link opening.
  core::Result<core::json::OrderedJson> WindowCall(const app::PageCall& call) {
    const auto& a = call.args;
    if (call.name == "window.setSize" && a.size() == 2 && a[0].is_number() && a[1].is_number()) {
      gtk_window_resize(GTK_WINDOW(window), a[0].get<int>(), a[1].get<int>());
      return nullptr;
    }
    if (call.name == "window.getSize") {
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(window), &w, &h);
      return core::json::OrderedJson{{"w", w}, {"h", h}};
    }
    if (call.name == "window.unmaximise") {
      gtk_window_unmaximize(GTK_WINDOW(window));
      return nullptr;
    }
    if (call.name == "shell.openURL" && a.size() == 1 && a[0].is_string()) {
      // Only web addresses leave for the browser: another scheme could start any program.
      const std::string url = a[0].get<std::string>();
      if (!url.starts_with("https://") && !url.starts_with("http://")) {
        return core::Fail("only http and https addresses are opened");
      }
      GError* err = nullptr;
      if (!gtk_show_uri_on_window(GTK_WINDOW(window), url.c_str(), GDK_CURRENT_TIME, &err)) {
        std::string text = err ? err->message : "cannot open " + url;
        if (err) g_error_free(err);
        return core::Fail(text);
      }
      return nullptr;
    }
    return core::Fail("no shell operation " + call.name);
  }

  void Evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // Navigation stays at our own origin; everything else is refused.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
        std::string(uri).starts_with(std::string(kOrigin) + "/")) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* g = static_cast<Gtk*>(self);
    if (g->closing) return FALSE;
    return g->host->BeforeClose() ? FALSE : TRUE;
  }

  static void OnStartup(GApplication*, gpointer self) {
    static_cast<Gtk*>(self)->host->Startup();
  }

  static void OnShutdown(GApplication*, gpointer self) {
    static_cast<Gtk*>(self)->host->Shutdown();
  }

  static void OnActivate(GApplication*, gpointer self) {
    auto* g = static_cast<Gtk*>(self);
    if (g->window != nullptr) {
      g->host->SecondInstance();
      return;
    }
    g->MakeWindow();
  }

  void MakeWindow() {
    const app::WindowSettings& w = settings->window;
    // Cookies, storage and caches of the page live in the application's own folders.
    const std::string data = (app::dataFolder(app::configDir()) / "webview").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", (data + "/cache").c_str(),
        nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, kScheme, ServeRequest, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(OnMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    const GdkRGBA background = {w.background[0] / 255.0, w.background[1] / 255.0,
                                w.background[2] / 255.0, w.background[3] / 255.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);

    window = gtk_application_window_new(application);
    gtk_widget_set_name(window, w.name.c_str());
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.minWidth;
    hints.min_height = w.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_icon_name(GTK_WINDOW(window), settings->instanceID.c_str());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* g = static_cast<Gtk*>(self);
                       g->window = nullptr;
                       g->view = nullptr;
                     }),
                     this);
    gtk_widget_show(GTK_WIDGET(view));
    if (!w.hidden) gtk_widget_show(window);
    webkit_web_view_load_uri(view, (std::string(kOrigin) + w.startURL).c_str());
  }
};

GtkShell::GtkShell() : gtk_(std::make_unique<Gtk>()) { gtk_->shell = this; }

GtkShell::~GtkShell() = default;

core::Result<int> GtkShell::Run(const app::ShellSettings& settings, app::ShellHost& host) {
  ChooseRenderer();
  // What this process and the web view's helper processes (which inherit the mask) write is
  // the user's alone: the log, the page's storage with the account name, usage and trusted
  // Wi-Fi names, the caches.
  ::umask(077);
  if (!gtk_init_check(nullptr, nullptr)) {
    return core::Fail("cannot open the display: set DISPLAY (or WAYLAND_DISPLAY) to a running one");
  }
  g_set_application_name(settings.name.c_str());
  gtk_->host = &host;
  gtk_->settings = &settings;
  // Without a session bus GApplication runs as a lone instance, which is right for a desktop
  // that has none.
  gtk_->application = gtk_application_new(settings.instanceID.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(gtk_->application, "startup", G_CALLBACK(Gtk::OnStartup), gtk_.get());
  g_signal_connect(gtk_->application, "activate", G_CALLBACK(Gtk::OnActivate), gtk_.get());
  g_signal_connect(gtk_->application, "shutdown", G_CALLBACK(Gtk::OnShutdown), gtk_.get());
  // Our own arguments were read already; GApplication gets only the program name.
  char program[] = "hushway";
  char* argv[] = {program, nullptr};
  const int status = g_application_run(G_APPLICATION(gtk_->application), 1, argv);
  ended_ = true;
  calls_.Wait();
  g_object_unref(gtk_->application);
  gtk_->application = nullptr;
  return status;
}

void GtkShell::Emit(const std::string& name, const core::json::OrderedJson& data) {
  Dispatch([this, script = app::EventScript(name, data)] {
    if (gtk_->view) gtk_->Evaluate(script);
  });
}

void GtkShell::Dispatch(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

core::Result<std::string> GtkShell::SaveFileDialog(const app::SaveDialog& d) {
  auto answer = std::make_shared<std::promise<core::Result<std::string>>>();
  auto future = answer->get_future();
  Dispatch([this, d, answer] {
    if (gtk_->window == nullptr) {
      answer->set_value(core::Fail("cancelled: the window is gone"));
      return;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        d.title.c_str(), GTK_WINDOW(gtk_->window), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, d.canCreateFolders);
    gtk_file_chooser_set_current_name(chooser, d.defaultName.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, d.filterName.c_str());
    gtk_file_filter_add_pattern(filter, d.filterPattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    auto* held = new std::shared_ptr<std::promise<core::Result<std::string>>>(answer);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, int response, gpointer p) {
          auto& promise = *static_cast<std::shared_ptr<std::promise<core::Result<std::string>>>*>(p);
          if (response == GTK_RESPONSE_ACCEPT) {
            char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
            promise->set_value(std::string(file ? file : ""));
            g_free(file);
          } else {
            promise->set_value(core::Fail("cancelled"));
          }
          g_object_unref(dlg);
        }),
        held, [](gpointer p, GClosure*) {
          delete static_cast<std::shared_ptr<std::promise<core::Result<std::string>>>*>(p);
        },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  // A dialog still open when the application ends counts as cancelled.
  while (future.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout) {
    if (ended_) return core::Fail("cancelled: the application ended");
  }
  return future.get();
}

void GtkShell::ShowWindow() {
  if (gtk_->window == nullptr) return;
  gtk_widget_show(gtk_->window);
  gtk_window_deiconify(GTK_WINDOW(gtk_->window));
  gtk_window_present(GTK_WINDOW(gtk_->window));
}

void GtkShell::HideWindow() {
  if (gtk_->window) gtk_widget_hide(gtk_->window);
}

void GtkShell::Quit() {
  gtk_->closing = true;
  if (gtk_->window) gtk_widget_destroy(gtk_->window);
  if (gtk_->application) g_application_quit(G_APPLICATION(gtk_->application));
}

}  // namespace hushway::platform
