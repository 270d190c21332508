#include "platform/windows/screen_dpi_win.h"

namespace hushway::platform::windows {
namespace {

using SetAwarenessContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
using DpiForWindowFn = UINT(WINAPI*)(HWND);
using DpiForSystemFn = UINT(WINAPI*)();
using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

// user32's per-monitor functions, null where this Windows lacks them.
struct PerMonitor {
  SetAwarenessContextFn setAwarenessContext = nullptr;
  DpiForWindowFn dpiForWindow = nullptr;
  DpiForSystemFn dpiForSystem = nullptr;
  AdjustForDpiFn adjustForDpi = nullptr;
};

template <typename Fn>
Fn Find(HMODULE user32, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

const PerMonitor& Functions() {
  static const PerMonitor fns = [] {
    // Loaded already: the program imports other functions of it.
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    PerMonitor f;
    if (user32 == nullptr) return f;
    f.setAwarenessContext = Find<SetAwarenessContextFn>(user32, "SetProcessDpiAwarenessContext");
    f.dpiForWindow = Find<DpiForWindowFn>(user32, "GetDpiForWindow");
    f.dpiForSystem = Find<DpiForSystemFn>(user32, "GetDpiForSystem");
    f.adjustForDpi = Find<AdjustForDpiFn>(user32, "AdjustWindowRectExForDpi");
    return f;
  }();
  return fns;
}

}  // namespace

void UsePerMonitorDpi() {
  if (const auto set = Functions().setAwarenessContext) {
    set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    return;
  }
  SetProcessDPIAware();
}

UINT SystemDpi() {
  if (const auto dpi = Functions().dpiForSystem) return dpi();
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return USER_DEFAULT_SCREEN_DPI;
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

UINT WindowDpi(HWND window) {
  // Without per-monitor awareness every window is drawn at the system's density.
  if (const auto dpi = Functions().dpiForWindow) return dpi(window);
  return SystemDpi();
}

void AdjustForDpi(RECT& rect, DWORD style, UINT dpi) {
  if (const auto adjust = Functions().adjustForDpi) {
    adjust(&rect, style, FALSE, 0, dpi);
    return;
  }
  AdjustWindowRectEx(&rect, style, FALSE, 0);
}

}  // namespace hushway::platform::windows
