// The IP helper headers need the socket ones first.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
// clang-format on

#include <mutex>
#include <optional>

#include "core/log.h"
#include "platform/windows/system_library_win.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_error.h"
#include "platform/windows/wintun_api.h"
#include "platform/windows/wintun_declarations_win.h"

namespace hushway::platform::windows {

// What a session handle of this layer points to: Wintun's session, its read-wait event (owned
// by Wintun) and our own event that wakes a blocked reader.
struct WintunApi::SessionObject {
  WINTUN_SESSION_HANDLE session;
  HANDLE readWait;
  HANDLE wake;
};

namespace {

struct WintunFunctions {
  WINTUN_CREATE_ADAPTER_FUNC CreateAdapter;
  WINTUN_CLOSE_ADAPTER_FUNC CloseAdapter;
  WINTUN_GET_ADAPTER_LUID_FUNC GetAdapterLUID;
  WINTUN_SET_LOGGER_FUNC SetLogger;
  WINTUN_START_SESSION_FUNC StartSession;
  WINTUN_END_SESSION_FUNC EndSession;
  WINTUN_GET_READ_WAIT_EVENT_FUNC GetReadWaitEvent;
  WINTUN_RECEIVE_PACKET_FUNC ReceivePacket;
  WINTUN_RELEASE_RECEIVE_PACKET_FUNC ReleaseReceivePacket;
  WINTUN_ALLOCATE_SEND_PACKET_FUNC AllocateSendPacket;
  WINTUN_SEND_PACKET_FUNC SendPacket;
};

// The driver's level and timestamp are dropped, so an error line reads like an information line in
// the process log. A null message is logged as empty text, because Narrow is given L"" in its
// place.
void CALLBACK LogFromDriver(WINTUN_LOGGER_LEVEL, DWORD64, LPCWSTR message) {
  core::logf("wintun: {}", Narrow(message != nullptr ? message : L""));
}

// Gives back a complete table or an error, never a table with gaps, so callers can use its
// pointers without checking them one by one. `missing` keeps the first failure, and the caller
// still owns `dll` either way.
core::Result<WintunFunctions> Resolve(HMODULE dll) {
  WintunFunctions f{};
  core::Status missing;
  // Fn is deduced from the slot, so each export is cast to the type of the field it fills. Once
  // one lookup has failed, the remaining calls return at once and the error names the first
  // missing export.
  const auto take = [&]<typename Fn>(Fn& slot, const char* name) {
    if (!missing) return;
    auto fn = Export<Fn>(dll, "wintun.dll", name);
    if (fn) {
      slot = *fn;
    } else {
      missing = std::unexpected(fn.error());
    }
  };
  take(f.CreateAdapter, "WintunCreateAdapter");
  take(f.CloseAdapter, "WintunCloseAdapter");
  take(f.GetAdapterLUID, "WintunGetAdapterLUID");
  take(f.SetLogger, "WintunSetLogger");
  take(f.StartSession, "WintunStartSession");
  take(f.EndSession, "WintunEndSession");
  take(f.GetReadWaitEvent, "WintunGetReadWaitEvent");
  take(f.ReceivePacket, "WintunReceivePacket");
  take(f.ReleaseReceivePacket, "WintunReleaseReceivePacket");
  take(f.AllocateSendPacket, "WintunAllocateSendPacket");
  take(f.SendPacket, "WintunSendPacket");
  if (!missing) return std::unexpected(missing.error());
  return f;
}

class SystemWintunApi final : public WintunApi {
 public:
  // The one call here that goes through functions(); the methods below use fn_ directly and would
  // read an empty optional if no adapter had been created before them.
  core::Result<Adapter> CreateAdapter(const std::string& name,
                                      const std::string& tunnelType) override {
    auto f = functions();
    if (!f) return std::unexpected(f.error());
    WINTUN_ADAPTER_HANDLE a =
        (*f)->CreateAdapter(Widen(name).c_str(), Widen(tunnelType).c_str(), nullptr);
    if (a == nullptr) return std::unexpected(WindowsError(GetLastError()));
    return reinterpret_cast<Adapter>(a);
  }

  void CloseAdapter(Adapter adapter) override { fn_->CloseAdapter(Handle(adapter)); }

  std::uint64_t GetAdapterLUID(Adapter adapter) override {
    NET_LUID luid{};
    fn_->GetAdapterLUID(Handle(adapter), &luid);
    return luid.Value;
  }

  core::Result<std::string> AdapterName(Adapter adapter) override {
    // The static initialiser runs once, even with several threads arriving together, and its
    // outcome is kept for the process. A failed lookup is therefore kept as well, unlike the load
    // of wintun.dll in functions(), which is tried again.
    static const auto convert = []() -> core::Result<decltype(&ConvertInterfaceLuidToAlias)> {
      auto dll = LoadSystemLibrary(L"iphlpapi.dll");
      if (!dll) return std::unexpected(dll.error());
      return Export<decltype(&ConvertInterfaceLuidToAlias)>(*dll, "iphlpapi.dll",
                                                            "ConvertInterfaceLuidToAlias");
    }();
    if (!convert) return std::unexpected(convert.error());
    NET_LUID luid{};
    luid.Value = GetAdapterLUID(adapter);
    // One character more than the longest interface string, for the terminating null; the zero
    // fill keeps the buffer terminated from the start.
    wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
    // This function returns its error code directly, so rc is turned into the error and
    // GetLastError is not consulted.
    if (const DWORD rc = (*convert)(&luid, alias, std::size(alias)); rc != NO_ERROR) {
      return std::unexpected(WindowsError(rc));
    }
    return Narrow(alias);
  }

  core::Result<Session> StartSession(Adapter adapter, std::uint32_t capacity) override {
    WINTUN_SESSION_HANDLE s = fn_->StartSession(Handle(adapter), capacity);
    if (s == nullptr) return std::unexpected(WindowsError(GetLastError()));
    // Manual reset (TRUE) and initially unset (FALSE). Staying set is what makes a wake permanent:
    // a Wake that comes just before the reader starts to wait still ends that wait, whereas an
    // auto-reset event would be used up by a single wait.
    HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wake == nullptr) {
      // Saved before EndSession, which may itself change the thread's last error. The session is
      // ended here because the caller gets no handle through which to end it.
      const DWORD err = GetLastError();
      fn_->EndSession(s);
      return std::unexpected(WindowsError(err));
    }
    // The handle given out is this heap object rather than Wintun's own session handle; EndSession
    // deletes it.
    return new SessionObject{s, fn_->GetReadWaitEvent(s), wake};
  }

  // Only `wake` is closed here, since readWait belongs to Wintun. The handle dangles afterwards,
  // so no thread may still be waiting or using a packet of this session; WintunDevice ensures that
  // by holding its lock exclusively.
  void EndSession(Session session) override {
    fn_->EndSession(session->session);
    CloseHandle(session->wake);
    delete session;
  }

  core::Result<std::span<const std::uint8_t>> ReceivePacket(Session session) override {
    DWORD size = 0;
    BYTE* p = fn_->ReceivePacket(session->session, &size);
    // For receiving, the code that means "nothing now" is ERROR_NO_MORE_ITEMS; RingError turns it
    // into kWouldBlock so that the reader waits instead of failing.
    if (p == nullptr) return std::unexpected(RingError(GetLastError(), ERROR_NO_MORE_ITEMS));
    return std::span<const std::uint8_t>(p, size);
  }

  void ReleaseReceivePacket(Session session, const std::uint8_t* packet) override {
    fn_->ReleaseReceivePacket(session->session, packet);
  }

  core::Result<std::uint8_t*> AllocateSendPacket(Session session, std::uint32_t size) override {
    BYTE* p = fn_->AllocateSendPacket(session->session, size);
    // For sending, the busy code is ERROR_BUFFER_OVERFLOW, so a full ring is reported as
    // kWouldBlock and the device can drop the packet.
    if (p == nullptr) return std::unexpected(RingError(GetLastError(), ERROR_BUFFER_OVERFLOW));
    return p;
  }

  void SendPacket(Session session, const std::uint8_t* packet) override {
    fn_->SendPacket(session->session, packet);
  }

  void WaitForPacket(Session session) override {
    const HANDLE events[] = {session->readWait, session->wake};
    // FALSE means that either event ends the wait. Which one it was is not reported: the caller
    // has to look at its closed flag and at the ring again, and may find the ring still empty.
    WaitForMultipleObjects(2, events, FALSE, INFINITE);
  }

  void Wake(Session session) override { SetEvent(session->wake); }

 private:
  // An Adapter is the driver's handle under another type, with no object of its own, so there is
  // nothing to free besides the adapter. A Session, by contrast, points to a SessionObject.
  static WINTUN_ADAPTER_HANDLE Handle(Adapter a) {
    return reinterpret_cast<WINTUN_ADAPTER_HANDLE>(a);
  }

  // The ring being empty or full is a state, not a failure; the adapter going away ends it.
  static core::Error RingError(DWORD err, DWORD busy) {
    // `busy` differs by direction, so a code counts as "try later" only for the call it belongs
    // to. ERROR_BUFFER_OVERFLOW from a receive, for example, falls through to an ordinary error.
    if (err == busy) return core::Error(WindowsError(err).text(), core::ErrorKind::kWouldBlock);
    if (err == ERROR_HANDLE_EOF)
      return core::Error(WindowsError(err).text(), core::ErrorKind::kClosed);
    return WindowsError(err);
  }

  // Loads the DLL on first use; a failed load is tried again next time (the user may install
  // the driver meanwhile).
  core::Result<const WintunFunctions*> functions() {
    // Held over the check, the load and the store, so two first calls at the same time load the
    // DLL and install the logger once.
    std::lock_guard lock(mu_);
    // The pointer stays good after the lock is released, because fn_ is not assigned again once it
    // holds a table.
    if (fn_) return &*fn_;
    auto dll = LoadAppOrSystemLibrary(L"wintun.dll");
    if (!dll) return std::unexpected(core::Error::Wrap("Unable to load library: ", dll.error()));
    auto f = Resolve(*dll);
    if (!f) {
      // Drops the reference taken by this attempt, so a later call starts with a fresh load. After
      // a success the library is not freed, since the pointers in fn_ lead into it.
      FreeLibrary(*dll);
      return std::unexpected(core::Error::Wrap("Unable to load library: ", f.error()));
    }
    // Installed before the table is handed out, so messages from the very first adapter creation
    // already reach the log.
    f->SetLogger(LogFromDriver);
    fn_ = *f;
    return &*fn_;
  }

  std::mutex mu_;
  // Set once under mu_ by the first successful CreateAdapter; every other call follows one.
  std::optional<WintunFunctions> fn_;
};

}  // namespace

std::shared_ptr<WintunApi> SystemWintun() {
  // One instance serves all callers, so they share one loaded DLL and one function table. It is
  // built on the first call, and the static keeps it alive after callers drop their pointers.
  static const auto api = std::make_shared<SystemWintunApi>();
  return api;
}

}  // namespace hushway::platform::windows
