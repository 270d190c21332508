// The part of Wintun's C API that this program calls, declared from the Wintun project's
// published API reference (wintun.h of Wintun 0.14, https://www.wintun.net): the handle
// types, the logger callback and the function types resolved from wintun.dll at run time.
// Windows only.
#pragma once

// clang-format off
#include <windows.h>
#include <ifdef.h>
// clang-format on

extern "C" {

typedef struct _WINTUN_ADAPTER* WINTUN_ADAPTER_HANDLE;
typedef struct _TUN_SESSION* WINTUN_SESSION_HANDLE;

typedef enum {
  WINTUN_LOG_INFO,
  WINTUN_LOG_WARN,
  WINTUN_LOG_ERR,
} WINTUN_LOGGER_LEVEL;

typedef void(CALLBACK* WINTUN_LOGGER_CALLBACK)(WINTUN_LOGGER_LEVEL Level, DWORD64 Timestamp,
                                               LPCWSTR Message);

typedef WINTUN_ADAPTER_HANDLE(WINAPI* WINTUN_CREATE_ADAPTER_FUNC)(LPCWSTR Name, LPCWSTR TunnelType,
                                                                  const GUID* RequestedGUID);
typedef void(WINAPI* WINTUN_CLOSE_ADAPTER_FUNC)(WINTUN_ADAPTER_HANDLE Adapter);
typedef void(WINAPI* WINTUN_GET_ADAPTER_LUID_FUNC)(WINTUN_ADAPTER_HANDLE Adapter, NET_LUID* Luid);
typedef void(WINAPI* WINTUN_SET_LOGGER_FUNC)(WINTUN_LOGGER_CALLBACK NewLogger);
typedef WINTUN_SESSION_HANDLE(WINAPI* WINTUN_START_SESSION_FUNC)(WINTUN_ADAPTER_HANDLE Adapter,
                                                                 DWORD Capacity);
typedef void(WINAPI* WINTUN_END_SESSION_FUNC)(WINTUN_SESSION_HANDLE Session);
typedef HANDLE(WINAPI* WINTUN_GET_READ_WAIT_EVENT_FUNC)(WINTUN_SESSION_HANDLE Session);
// Null with ERROR_NO_MORE_ITEMS while the ring is empty, ERROR_HANDLE_EOF once the adapter is
// going away.
typedef BYTE*(WINAPI* WINTUN_RECEIVE_PACKET_FUNC)(WINTUN_SESSION_HANDLE Session, DWORD* PacketSize);
typedef void(WINAPI* WINTUN_RELEASE_RECEIVE_PACKET_FUNC)(WINTUN_SESSION_HANDLE Session,
                                                         const BYTE* Packet);
// Null with ERROR_BUFFER_OVERFLOW while the ring is full.
typedef BYTE*(WINAPI* WINTUN_ALLOCATE_SEND_PACKET_FUNC)(WINTUN_SESSION_HANDLE Session,
                                                        DWORD PacketSize);
typedef void(WINAPI* WINTUN_SEND_PACKET_FUNC)(WINTUN_SESSION_HANDLE Session, const BYTE* Packet);

}  // extern "C"
