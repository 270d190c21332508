// Both ends of the service's pipe check each other. The service learns who the client is (its
// token's user) and lets only a process running the very executable file the service runs
// from drive it; another copy of the program, even an identical one, is refused. The client
// uses the pipe only when its server is a LocalSystem process running that same file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "engine/net/conn.h"
#include "platform/windows/process_identity.h"
#include "tunnelrpc/peer.h"

namespace hushway::platform::windows {

// A connection on a named pipe that lets the client check see its handle.
class PipeEndpoint {
 public:
  virtual ~PipeEndpoint() = default;
  virtual void* PipeHandle() = 0;  // the pipe's HANDLE
};

// The rights the checks ask for. The server end's check runs in an ordinary user's program
// on the service's process, whose DACL and token DACL come from LocalSystem's default DACL
// (SYSTEM and the administrators only): it asks for no more than the service grants
// interactive users on both (AllowServerCheck), and these two are all that the image path and
// the token's user need. PROCESS_QUERY_LIMITED_INFORMATION is not among the rights that
// generic read stands for on a process, so a process's no-read-up label does not withhold it
// from a lower integrity level.
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION
inline constexpr std::uint32_t kTokenQuery = 0x0008;                      // TOKEN_QUERY

// The system calls of the checks, one to one with kernel32's and advapi32's; each returns 0
// or the Windows error code. The real implementation is pipe_client_api_win.cc; tests script
// the answers.
class PipeClientApi {
 public:
  virtual ~PipeClientApi() = default;
  // GetNamedPipeClientProcessId.
  virtual std::uint32_t ClientProcessId(void* pipe, std::uint32_t* pid) = 0;
  // GetNamedPipeServerProcessId.
  virtual std::uint32_t ServerProcessId(void* pipe, std::uint32_t* pid) = 0;
  // OpenProcess for `access`, not inheritable.
  virtual std::uint32_t OpenProcess(std::uint32_t pid, std::uint32_t access, void** process) = 0;
  // QueryFullProcessImageNameW in the Win32 path form, into 32,768 UTF-16 units.
  virtual std::uint32_t ImagePath(void* process, std::string* path) = 0;
  // OpenProcessToken for `access`.
  virtual std::uint32_t OpenToken(void* process, std::uint32_t access, void** token) = 0;
  // GetTokenInformation with TokenUser: the token's user as a SID string.
  virtual std::uint32_t TokenUser(void* token, std::string* sid) = 0;
  // GetTokenInformation with TokenGroups: whether the Administrators group is enabled (an
  // elevated administrator).
  virtual std::uint32_t TokenIsAdmin(void* token, bool* admin) = 0;
  // CloseHandle, for a process or a token.
  virtual void Close(void* handle) = 0;
  // Whether two paths name the same file to the file system: equal but for letter case
  // (CompareStringOrdinal ignoring case).
  virtual bool SamePathText(std::string_view a, std::string_view b) = 0;
};

// kernel32 of this system (Windows only, pipe_client_api_win.cc).
std::shared_ptr<PipeClientApi> SystemPipeClients();

// A Windows path cleaned lexically: '/' read as '\', repeated separators collapsed, "."
// elements removed and ".." elements resolved against the element before them (never above
// the root). The volume ("C:", "\\server\share") is kept as it stands; an empty path is ".".
std::string CleanWindowsPath(std::string_view path);

inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";

// authorizePipeClient: accepts `conn` only when the process at the pipe's other end runs
// `identity`'s executable; who that process's user is. LocalSystem and elevated
// administrators may end anyone's session.
core::Result<tunnelrpc::Peer> AuthorizePipeClient(net::Conn& conn, PipeClientApi& api,
                                                  wfp::ProcessIdentity& identity);

// The client's check of the server end of `pipe` (a HANDLE to the pipe `name`): its process
// runs as LocalSystem and runs `identity`'s executable. Since every instance of a pipe shares
// the first one's descriptor, the owner check alone cannot tell a stranger's instance apart.
// It opens the process for kProcessQueryLimitedInformation and its token for kTokenQuery only.
core::Status CheckPipeServer(void* pipe, std::string_view name, PipeClientApi& api,
                             wfp::ProcessIdentity& identity);

}  // namespace hushway::platform::windows
