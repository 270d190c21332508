// The service's log folder under ProgramData ("CorvaneHushway\logs"), in which the service
// appends, renames and deletes as SYSTEM. Any user may create folders in ProgramData, so a
// folder made there before the service (by a user, pointing elsewhere through a junction)
// would let that user aim SYSTEM's writes and deletions at files of their choosing. Before
// the log opens, each folder on the way and the log files are checked: no reparse point, an
// owner that is SYSTEM, the administrators or the service itself. The folders then get a
// protected DACL: SYSTEM and the administrators full, users read and list (the desktop
// application puts the service's log into the support bundle).
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace hushway::platform::windows {

inline constexpr std::string_view kLogFolderSddl =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

// The file-system and security calls the check needs, one to one with the Windows calls
// (GetFileAttributesW, GetNamedSecurityInfoW for the owner, CreateDirectoryW with a
// descriptor, SetNamedSecurityInfoW with a protected DACL). Paths are UTF-8; each call returns
// 0 or the Windows error code. The real one is folder_security_win.cc; tests record.
class FolderSecurityApi {
 public:
  struct Entry {
    bool exists = false;
    bool directory = false;
    bool reparsePoint = false;
  };
  virtual ~FolderSecurityApi() = default;
  // A missing entry is no error: `exists` stays false.
  virtual std::uint32_t Inspect(const std::string& path, Entry* entry) = 0;
  // The owner's SID in its string form ("S-1-5-18").
  virtual std::uint32_t Owner(const std::string& path, std::string* sid) = 0;
  // The SID of the user this process runs as.
  virtual std::uint32_t ProcessUser(std::string* sid) = 0;
  virtual std::uint32_t CreateFolder(const std::string& path, const std::string& sddl) = 0;
  // Replaces the DACL with the one of `sddl`, protected from inheritance; the folder's
  // children inherit it.
  virtual std::uint32_t SetProtectedDacl(const std::string& path, const std::string& sddl) = 0;
};

// Checks, makes and protects the two folders of `logPath` (the product's folder and "logs")
// and checks the log and its older generation. An error names what was refused; the log must
// then not be opened.
core::Status PrepareServiceLogFolder(FolderSecurityApi& api, const std::string& logPath);

// The real calls (Windows only, folder_security_win.cc).
FolderSecurityApi& SystemFolderSecurity();

}  // namespace hushway::platform::windows
