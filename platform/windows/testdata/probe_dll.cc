// A DLL with nothing in it, planted by the loader tests where it must not be loaded from.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
