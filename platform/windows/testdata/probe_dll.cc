// A DLL with nothing in it: planted by the loader tests where it must not be loaded from,
// and the stand-in for wintun.dll and WebView2Loader.dll in a development installer.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
