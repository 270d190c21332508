// The screen density the window shell works in. The per-monitor functions of user32 came with
// Windows 10 1607 and 1703; they are looked up when the program runs, since importing them
// would stop every role of the program, the service's included, on an earlier Windows. Where
// one is missing the system-wide density stands in. Windows only.
#pragma once

#include <windows.h>

namespace hushway::platform::windows {

// Asks to draw at each screen's own density (per-monitor v2), or at the system's where this
// Windows cannot; harmless when the process has chosen already.
void UsePerMonitorDpi();

// The dots per inch of the screen `window` is on.
UINT WindowDpi(HWND window);
// The dots per inch of the primary screen.
UINT SystemDpi();

// Grows `rect` from a client area to the window around it, for a window of `style` on a
// screen of `dpi`.
void AdjustForDpi(RECT& rect, DWORD style, UINT dpi);

}  // namespace hushway::platform::windows
