/*
 * Carries one HTTP request to the server through blocking WinHTTP calls and gives back the status,
 * the reason and a size-limited body, or an error marked as a time-out or generic. Exchange copies
 * the request into a detached thread, where an Exchanger fixes its deadline and Run opens, sends,
 * receives and reads in that order, setting the time left anew before the blocking steps. The
 * result comes back through an Outcome that both threads share, so the last one to let go frees
 * it.
 */
#include "platform/windows/winhttp_client.h"

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace hushway::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The first call only counts the UTF-16 units and the second fills the string. Empty input returns
// early because the API rejects a length of 0.
std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// Closes its WinHTTP handle on every way out of Run. Locals die in reverse order, so the request
// goes before the connection and the session.
struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// Milliseconds left until `deadline`, at least 1 (0 would mean "no time-out" to WinHTTP).
int Remaining(Clock::time_point deadline) {
  // The cast drops fractions, so 250.7 ms gives 250, while 0.4 ms or a deadline already passed
  // gives 1.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 1));
}

class Exchanger {
 public:
  explicit Exchanger(const app::HttpRequest& r) : req_(r), deadline_(Clock::now() + r.timeout) {}

  core::Result<app::HttpReply> Run();

 private:
  // Must be called straight after the failed call, since it reads the thread's last error, which a
  // later API call may overwrite.
  core::Error Failure(std::string_view step) const;
  bool Late() const { return Clock::now() >= deadline_; }
  void ArmTimeouts(HINTERNET h) const {
    const int ms = Remaining(deadline_);
    WinHttpSetTimeouts(h, ms, ms, ms, ms);
  }
  core::Status ReadBody(HINTERNET request, app::HttpReply& reply);

  const app::HttpRequest& req_;
  const Clock::time_point deadline_;
};

core::Error Exchanger::Failure(std::string_view step) const {
  const DWORD err = GetLastError();
  wchar_t* text = nullptr;
  // WinHTTP's own codes have their texts in winhttp.dll, hence the module lookup beside the system
  // one. The function allocates the buffer for LocalFree to release; without a text the pointer
  // stays null.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 GetModuleHandleW(L"winhttp.dll"), err, 0, reinterpret_cast<wchar_t*>(&text), 0,
                 nullptr);
  std::string detail = text != nullptr ? Narrow(text) : "";
  if (text != nullptr) LocalFree(text);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r' || detail.back() == ' ')) {
    detail.pop_back();
  }
  // A failure past the deadline counts as a time-out, whatever code WinHTTP gave.
  const bool timeout = err == ERROR_WINHTTP_TIMEOUT || Late();
  return core::Error(fmt::format("{} \"{}\": {}: {} (error {})", req_.method, req_.url, step,
                                 timeout ? "the time-out passed" : detail, err),
                     timeout ? core::ErrorKind::kTimeout : core::ErrorKind::kGeneric);
}

core::Result<app::HttpReply> Exchanger::Run() {
  const std::wstring url = Wide(req_.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // Lengths of -1 ask for pointers into url instead of copies, so the pieces are not
  // null-terminated and are copied by length. For /api/app_login.php?x=1 the path stops before the
  // question mark, and ?x=1 is joined on again for the target.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return core::Fail(Failure("parse the URL"));
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  const std::wstring target = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  Handle session{WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0)};
  if (session.h == nullptr) return core::Fail(Failure("open a session"));
  ArmTimeouts(session.h);
  Handle connection{WinHttpConnect(session.h, host.c_str(), parts.nPort, 0)};
  if (connection.h == nullptr) return core::Fail(Failure("connect"));
  const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  Handle request{WinHttpOpenRequest(connection.h, Wide(req_.method).c_str(), target.c_str(),
                                    nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    secure)};
  if (request.h == nullptr) return core::Fail(Failure("open the request"));
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
  for (const auto& [name, value] : req_.headers) {
    const std::wstring line = Wide(name + ": " + value);
    // With both flags a header is added or replaces one of the same name, so of duplicates in the
    // request the last wins.
    if (!WinHttpAddRequestHeaders(request.h, line.c_str(), static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return core::Fail(Failure("add a header"));
    }
  }

  ArmTimeouts(request.h);
  const DWORD size = static_cast<DWORD>(req_.body.size());
  void* body = req_.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req_.body.data());
  if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, size, size, 0)) {
    return core::Fail(Failure("send"));
  }
  ArmTimeouts(request.h);
  if (!WinHttpReceiveResponse(request.h, nullptr)) return core::Fail(Failure("receive"));

  app::HttpReply reply;
  DWORD status = 0;
  DWORD statusSize = sizeof status;
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                           WINHTTP_NO_HEADER_INDEX)) {
    return core::Fail(Failure("read the status"));
  }
  reply.status = static_cast<int>(status);
  wchar_t reason[256];
  DWORD reasonSize = sizeof reason;
  // The size comes back in bytes without the terminator, so "OK" gives 4 and a length of 2. If
  // this query fails, the reply still counts, just without a reason set.
  if (WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX,
                          reason, &reasonSize, WINHTTP_NO_HEADER_INDEX)) {
    reply.reason = Narrow(std::wstring_view(reason, reasonSize / sizeof(wchar_t)));
  }
  if (auto st = ReadBody(request.h, reply); !st) return std::unexpected(st.error());
  return reply;
}

core::Status Exchanger::ReadBody(HINTERNET request, app::HttpReply& reply) {
  char buf[16384];
  while (true) {
    // The time-outs apply to each read, so a server that sends a few bytes at a time could outlast
    // the deadline without this check. The last read succeeded, so the code has to be set for
    // Failure to report.
    if (Late()) {
      SetLastError(ERROR_WINHTTP_TIMEOUT);
      return core::Fail(Failure("read the body"));
    }
    ArmTimeouts(request);
    DWORD got = 0;
    if (!WinHttpReadData(request, buf, sizeof buf, &got)) return core::Fail(Failure("read the body"));
    if (got == 0) return {};
    // The body never exceeds the limit, so this cannot wrap. With a limit of 65536 and 60000 bytes
    // held, room is 5536: a read of 16384 keeps 5536 and sets the flag. A body of exactly the
    // limit ends with a read of 0 and is not flagged.
    const std::size_t room = req_.bodyLimit - reply.body.size();
    if (got > room) {
      reply.body.append(buf, room);
      reply.bodyTooLarge = true;
      return {};  // the rest is not wanted; closing the request drops it
    }
    reply.body.append(buf, got);
  }
}

// The answer of an exchange that runs on a thread of its own.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Result<app::HttpReply>> result;  // guarded by mu
};

}  // namespace

// WinHTTP's own time-outs bound each phase, and a blocked synchronous call cannot be cut
// short from outside. So the exchange runs on a thread of its own, and the caller waits for it
// only until the deadline; a late exchange ends by its phase time-outs and is discarded.
core::Result<app::HttpReply> WinHttpClient::Exchange(const app::HttpRequest& request) {
  auto outcome = std::make_shared<Outcome>();
  // The thread needs its own copy of the request: the caller may have returned while it still
  // runs, and Exchanger holds only a reference.
  std::thread([outcome, req = request] {
    auto result = Exchanger(req).Run();
    std::lock_guard lock(outcome->mu);
    outcome->result = std::move(result);
    outcome->cv.notify_all();
  }).detach();
  std::unique_lock lock(outcome->mu);
  // The predicate covers a result stored before the wait began, as well as spurious wake-ups.
  if (!outcome->cv.wait_for(lock, request.timeout, [&] { return outcome->result.has_value(); })) {
    return core::Fail(fmt::format("{} \"{}\": no answer within {:g}s", request.method, request.url,
                                  std::chrono::duration<double>(request.timeout).count()),
                      core::ErrorKind::kTimeout);
  }
  return std::move(*outcome->result);
}

std::unique_ptr<app::HttpClient> newPlatformHttpClient() {
  return std::make_unique<WinHttpClient>();
}

}  // namespace hushway::platform
