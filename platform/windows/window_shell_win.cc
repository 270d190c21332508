#include "platform/windows/window_shell.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>
// clang-format on

#include <future>

#include "app/bridge.h"
#include "core/log.h"
#include "platform/windows/screen_dpi_win.h"
#include "platform/windows/user_folders_win.h"
#include "platform/windows/webview2_view_win.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_error.h"

namespace hushway::platform::windows {
namespace {

// Posted to the window: a heap std::function<void()> in lParam to run on the main thread.
constexpr UINT kDispatchMessage = WM_APP + 1;
// Posted by a second launch of the program.
constexpr UINT kSecondInstanceMessage = WM_APP + 2;

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;

std::wstring ClassName(const std::string& instanceID) { return Widen("Hushway:" + instanceID); }

// Sizes of the settings and the page are in pixels of a 96-dpi screen; the window works in the
// pixels of the screen it is on.
int ToScreen(int v, UINT dpi) { return MulDiv(v, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }
int FromScreen(int v, UINT dpi) { return MulDiv(v, USER_DEFAULT_SCREEN_DPI, static_cast<int>(dpi)); }

// The outer size, on a screen of `dpi`, of a window whose client area is `width` × `height`.
SIZE OuterSize(int width, int height, UINT dpi) {
  RECT r{0, 0, ToScreen(width, dpi), ToScreen(height, dpi)};
  AdjustForDpi(r, kStyle, dpi);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

void RunPosted(LPARAM lParam, bool run) {
  std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lParam));
  if (run && fn && *fn) (*fn)();
}

std::string HResultText(HRESULT hr) { return WindowsError(static_cast<std::uint32_t>(hr)).text(); }

void ShowMessageBox(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, Widen(text).c_str(), Widen(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

core::Result<std::unique_ptr<WebView>> OpenDefaultView(void* parent,
                                                       const app::WindowSettings& window,
                                                       PageHost& page,
                                                       std::function<void(std::string)> failed) {
  return OpenWebView2(static_cast<HWND>(parent), window, WebViewUserData(), page,
                      std::move(failed));
}

// The other instance's window, brought to the front by itself when it gets the message.
void HandOver(const std::wstring& className) {
  HWND first = FindWindowW(className.c_str(), nullptr);
  if (first == nullptr) {
    core::logf("shell: another instance is starting; this one ends");
    return;
  }
  DWORD pid = 0;
  GetWindowThreadProcessId(first, &pid);
  // A process may take the foreground only when the one that has it allows it.
  AllowSetForegroundWindow(pid);
  PostMessageW(first, kSecondInstanceMessage, 0, 0);
}

}  // namespace

struct WindowShell::Win final : PageWindow {
  WindowShell* shell = nullptr;
  app::ShellHost* host = nullptr;
  const app::ShellSettings* settings = nullptr;
  HWND hwnd = nullptr;
  std::unique_ptr<PageHost> page;
  std::unique_ptr<WebView> view;
  bool closing = false;     // Quit was asked, or the view failed: close without the hook
  std::string failure;      // why the application ended without its window

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* w = reinterpret_cast<Win*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (w == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
    return w->Handle(hwnd, msg, wParam, lParam);
  }

  LRESULT Handle(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
      case kDispatchMessage:
        RunPosted(lParam, !shell->ended_);
        return 0;
      case kSecondInstanceMessage:
        host->SecondInstance();
        return 0;
      case WM_SIZE:
        if (view) view->Resize(LOWORD(lParam), HIWORD(lParam));
        return 0;
      case WM_GETMINMAXINFO: {
        const SIZE min =
            OuterSize(settings->window.minWidth, settings->window.minHeight, WindowDpi(h));
        reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = POINT{min.cx, min.cy};
        return 0;
      }
      case WM_DPICHANGED: {
        // Moved to a screen of another density: the size Windows suggests keeps the page's.
        const RECT* r = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(h, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_CLOSE:
        if (closing || host->BeforeClose()) DestroyWindow(h);
        return 0;
      case WM_DESTROY:
        shell->window_ = nullptr;
        if (page) page->Attach(nullptr);
        view.reset();
        hwnd = nullptr;
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(h, msg, wParam, lParam);
    }
  }

  // The web view could not start after all: the user is told, and the application ends.
  void ViewFailed(std::string text) {
    if (!failure.empty()) return;
    failure = std::move(text);
    core::logf("shell: {}", failure);
    shell->parts_.tellUser(settings->name, failure);
    closing = true;
    if (hwnd) DestroyWindow(hwnd);
  }

  core::Status Create() {
    const std::wstring cls = ClassName(settings->instanceID);
    const app::WindowSettings& w = settings->window;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = WndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    wc.hbrBackground = CreateSolidBrush(RGB(w.background[0], w.background[1], w.background[2]));
    wc.lpszClassName = cls.c_str();
    // A second Run in the same process finds the class there already.
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return core::Fail(WindowsError(GetLastError()));
    }
    const SIZE size = OuterSize(w.width, w.height, SystemDpi());
    hwnd = CreateWindowExW(0, cls.c_str(), Widen(w.title).c_str(), kStyle, CW_USEDEFAULT,
                           CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr,
                           GetModuleHandleW(nullptr), this);
    if (hwnd == nullptr) return core::Fail(WindowsError(GetLastError()));
    shell->window_ = hwnd;
    return {};
  }

  // Runs the window's messages until the quit message; the functions still queued for the
  // main thread then go unrun.
  void Loop() {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      // Dispatched work that arrives after the window has gone still belongs to us.
      if (msg.message == kDispatchMessage && hwnd == nullptr) {
        RunPosted(msg.lParam, true);
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    shell->ended_ = true;
    while (PeekMessageW(&msg, nullptr, kDispatchMessage, kDispatchMessage, PM_REMOVE)) {
      RunPosted(msg.lParam, false);
    }
  }

  core::Result<std::string> ShowSaveDialog(const app::SaveDialog& d) {
    if (hwnd == nullptr) return core::Fail("cancelled: the window is gone");
    IFileSaveDialog* dialog = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFileSaveDialog, reinterpret_cast<void**>(&dialog));
    if (FAILED(hr)) return core::Fail("no save dialog: " + HResultText(hr));
    const std::wstring title = Widen(d.title), name = Widen(d.defaultName);
    const std::wstring filterName = Widen(d.filterName), pattern = Widen(d.filterPattern);
    const COMDLG_FILTERSPEC filter{filterName.c_str(), pattern.c_str()};
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    dialog->SetTitle(title.c_str());
    dialog->SetFileName(name.c_str());
    if (!pattern.empty()) {
      dialog->SetFileTypes(1, &filter);
      // "*.zip" → "zip": a name typed without its extension gets it.
      if (const auto dot = pattern.rfind(L'.'); dot != std::wstring::npos) {
        dialog->SetDefaultExtension(pattern.substr(dot + 1).c_str());
      }
    }
    hr = dialog->Show(hwnd);
    core::Result<std::string> result = core::Fail("cancelled");
    IShellItem* item = nullptr;
    if (SUCCEEDED(hr) && SUCCEEDED(dialog->GetResult(&item))) {
      LPWSTR path = nullptr;
      result = SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) ? Narrow(path) : "";
      CoTaskMemFree(path);
      item->Release();
    } else if (hr != HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
      result = core::Fail("the save dialog failed: " + HResultText(hr));
    }
    dialog->Release();
    return result;
  }

  // ---- The page's window helpers. ----

  void SetSize(int width, int height) override {
    const SIZE size = OuterSize(width, height, WindowDpi(hwnd));
    SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  std::pair<int, int> Size() override {
    RECT r{};
    GetClientRect(hwnd, &r);
    const UINT dpi = WindowDpi(hwnd);
    return {FromScreen(r.right - r.left, dpi), FromScreen(r.bottom - r.top, dpi)};
  }
  void Unmaximise() override {
    if (IsZoomed(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
  }
  core::Status OpenURL(const std::string& url) override {
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(hwnd, L"open", Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) return core::Fail("cannot open " + url);
    return {};
  }
};

WindowShell::WindowShell() : WindowShell(Parts{OpenDefaultView, ShowMessageBox}) {}

WindowShell::WindowShell(Parts parts) : parts_(std::move(parts)), win_(std::make_unique<Win>()) {
  win_->shell = this;
}

WindowShell::~WindowShell() = default;

core::Result<int> WindowShell::Run(const app::ShellSettings& settings, app::ShellHost& host) {
  // The page is drawn sharp at the screen's own density, not scaled up by Windows. Fails,
  // harmlessly, when the process has chosen already.
  UsePerMonitorDpi();
  // WebView2 and the common dialogs want a single-threaded apartment on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const std::wstring mutexName = Widen("Local\\" + settings.instanceID);
  HANDLE instance = CreateMutexW(nullptr, FALSE, mutexName.c_str());
  const bool another = instance != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
  auto cleanup = [&] {
    if (instance) CloseHandle(instance);
    if (SUCCEEDED(com)) CoUninitialize();
  };
  if (another) {
    HandOver(ClassName(settings.instanceID));
    cleanup();
    return 0;
  }

  Win& w = *win_;
  w.host = &host;
  w.settings = &settings;
  ended_ = false;
  if (auto made = w.Create(); !made) {
    cleanup();
    return core::Fail("cannot make the window: " + made.error().text());
  }
  w.page = std::make_unique<PageHost>(host, w, [this](std::function<void()> fn) { Dispatch(std::move(fn)); });
  auto view = parts_.openView(w.hwnd, settings.window, *w.page,
                              [&w](std::string text) { w.ViewFailed(std::move(text)); });
  if (!view) {
    w.failure = view.error().text();
    core::logf("shell: {}", w.failure);
    parts_.tellUser(settings.name, w.failure);
    w.closing = true;
    DestroyWindow(w.hwnd);
    w.Loop();
    w.page.reset();
    cleanup();
    return core::Fail(w.failure);
  }
  w.view = std::move(*view);
  w.page->Attach(w.view.get());
  RECT client{};
  GetClientRect(w.hwnd, &client);
  w.view->Resize(client.right, client.bottom);

  host.Startup();
  w.view->Navigate(PageHost::StartURL(settings.window));
  if (!settings.window.hidden) ShowWindow();
  w.Loop();
  w.page->Finish();
  host.Shutdown();
  w.page.reset();
  cleanup();
  if (!w.failure.empty()) return core::Fail(w.failure);
  return 0;
}

void WindowShell::Emit(const std::string& name, const core::json::OrderedJson& data) {
  Dispatch([this, script = app::EventScript(name, data)] {
    if (win_->page) win_->page->Evaluate(script);
  });
}

void WindowShell::Dispatch(std::function<void()> fn) {
  auto* posted = new std::function<void()>(std::move(fn));
  HWND hwnd = static_cast<HWND>(window_.load());
  if (hwnd == nullptr ||
      !PostMessageW(hwnd, kDispatchMessage, 0, reinterpret_cast<LPARAM>(posted))) {
    delete posted;  // no window, no main thread to run it
  }
}

core::Result<std::string> WindowShell::SaveFileDialog(const app::SaveDialog& d) {
  std::promise<core::Result<std::string>> answer;
  auto future = answer.get_future();
  // The promise lives in the dispatched work: work that never runs (the window has gone)
  // drops it, and that counts as cancelled.
  Dispatch([this, d, answer = std::make_shared<decltype(answer)>(std::move(answer))] {
    answer->set_value(win_->ShowSaveDialog(d));
  });
  future.wait();
  try {
    return future.get();
  } catch (const std::future_error&) {
    return core::Fail("cancelled: the application ended");
  }
}

void WindowShell::ShowWindow() {
  HWND hwnd = win_->hwnd;
  if (hwnd == nullptr) return;
  ::ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(hwnd);
}

void WindowShell::HideWindow() {
  if (win_->hwnd) ::ShowWindow(win_->hwnd, SW_HIDE);
}

void WindowShell::Quit() {
  win_->closing = true;
  if (win_->hwnd) {
    DestroyWindow(win_->hwnd);
  } else {
    PostQuitMessage(0);
  }
}

}  // namespace hushway::platform::windows
