#include "platform/windows/notify_icon_win.h"

#include <cwchar>
#include <mutex>

#include "app/embedded.h"
#include "app/ico.h"
#include "platform/windows/wide_text.h"

namespace hushway::platform::windows {
namespace {

constexpr UINT kCallbackMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
constexpr UINT_PTR kRetryTimer = 1;

// The image of the ICO closest to the small-icon size, at least as large when there is one.
HICON IconFrom(std::string_view ico) {
  auto images = app::IcoImages(ico);
  if (!images || images->empty()) return nullptr;
  const int want = GetSystemMetrics(SM_CXSMICON);
  const app::IcoImage* best = &images->back();
  for (const app::IcoImage& image : *images) {
    if (image.size >= want && image.size < best->size) best = &image;
  }
  return CreateIconFromResourceEx(
      reinterpret_cast<PBYTE>(const_cast<char*>(best->png.data())), DWORD(best->png.size()), TRUE,
      0x00030000, want, want, LR_DEFAULTCOLOR);
}

template <std::size_t N>
void Copy(wchar_t (&to)[N], const std::string& from) {
  const std::wstring w = Widen(from);
  const std::size_t n = std::min(w.size(), N - 1);
  std::wmemcpy(to, w.data(), n);
  to[n] = L'\0';
}

class SystemNotifyIcon final : public NotifyIcon {
 public:
  SystemNotifyIcon(ShellNotify notify, std::chrono::milliseconds retryInterval)
      : notify_(std::move(notify)), retryInterval_(retryInterval) {}
  ~SystemNotifyIcon() override { Delete(); }

  bool Add(const app::TrayLook& look, std::function<void(TrayCommand)> onCommand) override {
    onCommand_ = std::move(onCommand);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kTrayWindowClass;
    RegisterClassExW(&wc);  // already registered is fine
    // Top-level, never shown, and kept off the taskbar and the task switcher.
    window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"", WS_POPUP, 0, 0, 0, 0,
                              nullptr, nullptr, instance, this);
    if (window_ == nullptr) return false;
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    normal_ = IconFrom(app::embedded::TrayIcon());
    connected_ = IconFrom(app::embedded::TrayConnectedIcon());
    std::lock_guard lock(mu_);
    look_ = look;
    data_.cbSize = sizeof data_;
    data_.hWnd = window_;
    data_.uID = kIconId;
    data_.uCallbackMessage = kCallbackMessage;
    applyLook();
    if (!addIcon()) {
      // The taskbar may not be up yet (a start at sign-in), or busy: offered again until it
      // takes the icon or announces itself.
      retriesLeft_ = kIconRetries;
      SetTimer(window_, kRetryTimer, static_cast<UINT>(retryInterval_.count()), nullptr);
    }
    return true;
  }

  bool Shown() override {
    std::lock_guard lock(mu_);
    return added_;
  }

  void Modify(const app::TrayLook& look) override {
    std::lock_guard lock(mu_);
    look_ = look;
    applyLook();
    if (!added_) return;
    data_.uFlags = NIF_ICON | NIF_TIP;
    notify_(NIM_MODIFY, data_);
  }

  void Delete() override {
    {
      std::lock_guard lock(mu_);
      if (added_) notify_(NIM_DELETE, data_);
      added_ = false;
    }
    if (window_ != nullptr) {
      KillTimer(window_, kRetryTimer);
      DestroyWindow(window_);
    }
    window_ = nullptr;
    for (HICON* icon : {&normal_, &connected_}) {
      if (*icon != nullptr) DestroyIcon(*icon);
      *icon = nullptr;
    }
  }

  void Balloon(const std::string& title, const std::string& message) override {
    std::lock_guard lock(mu_);
    if (!added_) return;
    NOTIFYICONDATAW info = data_;
    info.uFlags = NIF_INFO;
    Copy(info.szInfoTitle, title);
    Copy(info.szInfo, message);
    info.dwInfoFlags = NIIF_INFO | NIIF_NOSOUND;
    notify_(NIM_MODIFY, info);
  }

 private:
  // Under mu_: NIM_ADD with everything the icon shows. True once the taskbar has it.
  bool addIcon() {
    data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    added_ = notify_(NIM_ADD, data_);
    return added_;
  }

  // On the window's thread: the timer's offer, or the taskbar's announcement of itself (a new
  // taskbar, after a restart of Explorer too, knows no icons), which starts a fresh round.
  void offerAgain(bool announced) {
    std::lock_guard lock(mu_);
    if (announced) {
      retriesLeft_ = kIconRetries;
    } else if (added_ || retriesLeft_-- <= 0) {
      KillTimer(window_, kRetryTimer);
      return;
    }
    if (addIcon()) {
      KillTimer(window_, kRetryTimer);
    } else if (announced) {
      SetTimer(window_, kRetryTimer, static_cast<UINT>(retryInterval_.count()), nullptr);
    }
  }

  // Under mu_.
  void applyLook() {
    data_.hIcon = look_.connected ? connected_ : normal_;
    Copy(data_.szTip, look_.tooltip);
  }

  void showMenu() {
    std::vector<MenuEntry> entries;
    {
      std::lock_guard lock(mu_);
      entries = TrayMenu(look_);
    }
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    for (const MenuEntry& e : entries) {
      if (e.separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        AppendMenuW(menu, MF_STRING | (e.enabled ? 0 : MF_GRAYED), UINT_PTR(e.id),
                    Widen(e.label).c_str());
      }
    }
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(window_);
    const int chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY,
                                      at.x, at.y, 0, window_, nullptr);
    PostMessageW(window_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen > 0) onCommand_(TrayCommand(chosen));
  }

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
      SetWindowLongPtrW(window, GWLP_USERDATA, LONG_PTR(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<SystemNotifyIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, w, l);
    if (message == kCallbackMessage) {
      if (LOWORD(l) == WM_LBUTTONUP) self->onCommand_(TrayCommand::kShow);
      if (LOWORD(l) == WM_RBUTTONUP || LOWORD(l) == WM_CONTEXTMENU) self->showMenu();
      return 0;
    }
    if (message == WM_TIMER && w == kRetryTimer) {
      self->offerAgain(false);
      return 0;
    }
    if (message == self->taskbarCreated_ && message != 0) {
      self->offerAgain(true);
      return 0;
    }
    return DefWindowProcW(window, message, w, l);
  }

  const ShellNotify notify_;
  const std::chrono::milliseconds retryInterval_;
  // Main thread only: the window, the icons and the command callback.
  HWND window_ = nullptr;
  UINT taskbarCreated_ = 0;
  HICON normal_ = nullptr;
  HICON connected_ = nullptr;
  std::function<void(TrayCommand)> onCommand_;

  std::mutex mu_;  // guards data_, look_, added_ and retriesLeft_; balloons come from other threads
  NOTIFYICONDATAW data_{};
  app::TrayLook look_;
  bool added_ = false;
  int retriesLeft_ = 0;
};

}  // namespace

std::unique_ptr<NotifyIcon> NewNotifyIcon(ShellNotify notify,
                                          std::chrono::milliseconds retryInterval) {
  return std::make_unique<SystemNotifyIcon>(std::move(notify), retryInterval);
}

std::unique_ptr<NotifyIcon> NewNotifyIcon() {
  return NewNotifyIcon(
      [](DWORD message, NOTIFYICONDATAW& data) {
        return Shell_NotifyIconW(message, &data) != FALSE;
      },
      kIconRetryInterval);
}

}  // namespace hushway::platform::windows
