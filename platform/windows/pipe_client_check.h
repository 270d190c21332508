// Who may drive the tunnel service over its pipe: only a process running the very executable
// file the service runs from. Another copy of the program, even an identical one, is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "engine/net/conn.h"
#include "platform/windows/process_identity.h"

namespace hushway::platform::windows {

// A connection on a named pipe that lets the client check see its handle.
class PipeEndpoint {
 public:
  virtual ~PipeEndpoint() = default;
  virtual void* PipeHandle() = 0;  // the pipe's HANDLE
};

// The system calls of the check, one to one with kernel32's; each returns 0 or the Windows
// error code. The real implementation is pipe_client_api_win.cc; tests script the answers.
class PipeClientApi {
 public:
  virtual ~PipeClientApi() = default;
  // GetNamedPipeClientProcessId.
  virtual std::uint32_t ClientProcessId(void* pipe, std::uint32_t* pid) = 0;
  // OpenProcess with PROCESS_QUERY_LIMITED_INFORMATION, not inheritable.
  virtual std::uint32_t OpenProcess(std::uint32_t pid, void** process) = 0;
  // QueryFullProcessImageNameW in the Win32 path form, into 32,768 UTF-16 units.
  virtual std::uint32_t ImagePath(void* process, std::string* path) = 0;
  virtual void CloseProcess(void* process) = 0;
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

// authorizePipeClient: accepts `conn` only when the process at the pipe's other end runs
// `identity`'s executable.
core::Status AuthorizePipeClient(net::Conn& conn, PipeClientApi& api,
                                 wfp::ProcessIdentity& identity);

}  // namespace hushway::platform::windows
