// The suspend and resume notification of powrprof.dll, which mingw-w64's headers lack,
// declared from Microsoft's documentation of PowerRegisterSuspendResumeNotification
// (powerbase.h) and DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS. The function is looked up at run
// time. Windows only.
#pragma once

#include <windows.h>

extern "C" {

#ifndef DEVICE_NOTIFY_CALLBACK
#define DEVICE_NOTIFY_CALLBACK 2
#endif

typedef ULONG(CALLBACK* PDEVICE_NOTIFY_CALLBACK_ROUTINE)(PVOID Context, ULONG Type, PVOID Setting);

typedef struct _DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS {
  PDEVICE_NOTIFY_CALLBACK_ROUTINE Callback;
  PVOID Context;
} DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS, *PDEVICE_NOTIFY_SUBSCRIBE_PARAMETERS;

// Recipient points to a DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS when Flags is DEVICE_NOTIFY_CALLBACK.
typedef DWORD(WINAPI* POWER_REGISTER_SUSPEND_RESUME_NOTIFICATION)(DWORD Flags, HANDLE Recipient,
                                                                  HPOWERNOTIFY* RegistrationHandle);
typedef DWORD(WINAPI* POWER_UNREGISTER_SUSPEND_RESUME_NOTIFICATION)(
    HPOWERNOTIFY RegistrationHandle);

}  // extern "C"
