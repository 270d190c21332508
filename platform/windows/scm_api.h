// The service manager and security calls of the service roles, one to one with advapi32's:
// the manager and service objects (open, create, configure, start, stop, query, delete,
// close), the service object's DACL, security descriptors from their SDDL text, and the
// dispatcher with its status reports. Each returns 0 or the Windows error code. The real
// implementation is scm_api_win.cc; tests record the calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hushway::platform::windows::svc {

// Values of winsvc.h and winerror.h that the portable logic uses.
inline constexpr std::uint32_t kManagerConnect = 0x0001;        // SC_MANAGER_CONNECT
inline constexpr std::uint32_t kManagerCreateService = 0x0002;  // SC_MANAGER_CREATE_SERVICE
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;    // SERVICE_QUERY_STATUS
inline constexpr std::uint32_t kServiceStart = 0x0010;          // SERVICE_START
inline constexpr std::uint32_t kServiceStop = 0x0020;           // SERVICE_STOP
inline constexpr std::uint32_t kDelete = 0x00010000;            // DELETE
inline constexpr std::uint32_t kServiceAllAccess = 0x000F01FF;  // SERVICE_ALL_ACCESS

inline constexpr std::uint32_t kOwnProcess = 0x10;        // SERVICE_WIN32_OWN_PROCESS
inline constexpr std::uint32_t kAutoStart = 2;            // SERVICE_AUTO_START
inline constexpr std::uint32_t kErrorNormal = 1;          // SERVICE_ERROR_NORMAL
inline constexpr std::uint32_t kSidTypeUnrestricted = 1;  // SERVICE_SID_TYPE_UNRESTRICTED

// SERVICE_STOPPED and the other states.
inline constexpr std::uint32_t kStopped = 1;
inline constexpr std::uint32_t kStartPending = 2;
inline constexpr std::uint32_t kStopPending = 3;
inline constexpr std::uint32_t kRunning = 4;

// SERVICE_CONTROL_* requests and the SERVICE_ACCEPT_* flags.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

inline constexpr std::uint32_t kErrorCallNotImplemented = 120;      // ERROR_CALL_NOT_IMPLEMENTED
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;  // ERROR_SERVICE_ALREADY_RUNNING
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;    // ERROR_SERVICE_DOES_NOT_EXIST
inline constexpr std::uint32_t kErrorServiceSpecific = 1066;        // ERROR_SERVICE_SPECIFIC_ERROR
inline constexpr std::uint32_t kErrorMarkedForDelete = 1072;  // ERROR_SERVICE_MARKED_FOR_DELETE

// An SC_HANDLE of the manager or of a service.
struct ScObject;
using ScHandle = ScObject*;
// A SERVICE_STATUS_HANDLE.
struct StatusObject;
using StatusHandle = StatusObject*;

// CreateServiceW's arguments: no load order group, dependencies, account or password.
struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::uint32_t access = 0;
  std::uint32_t type = 0;
  std::uint32_t startType = 0;
  std::uint32_t errorControl = 0;
  std::string binaryPath;  // the command line the manager starts
};

// SERVICE_FAILURE_ACTIONSW with restart actions only, no reboot message or command.
struct FailureActions {
  std::uint32_t resetPeriodSeconds = 0;
  std::vector<std::uint32_t> restartDelaysMs;  // the last one applies to every later failure
};

// SERVICE_STATUS as the service reports it (its type is always an own process).
struct ServiceStatus {
  std::uint32_t state = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// What the dispatcher calls in the service process.
class ServiceEntry {
 public:
  virtual ~ServiceEntry() = default;
  // The service's main routine, on its own thread once the control handler is registered;
  // it reports through `status` and ends with the stopped state.
  virtual void Main(StatusHandle status) = 0;
  // A control request, on the dispatcher's thread; the handler's answer.
  virtual std::uint32_t Control(std::uint32_t code) = 0;
};

class ScmApi {
 public:
  virtual ~ScmApi() = default;
  // OpenSCManagerW on the local machine's active database.
  virtual std::uint32_t OpenManager(std::uint32_t access, ScHandle* scm) = 0;
  virtual std::uint32_t CreateService(ScHandle scm, const ServiceConfig& config,
                                      ScHandle* service) = 0;
  virtual std::uint32_t OpenService(ScHandle scm, const std::string& name, std::uint32_t access,
                                    ScHandle* service) = 0;
  // ChangeServiceConfig2W with SERVICE_CONFIG_DESCRIPTION, SERVICE_CONFIG_SERVICE_SID_INFO,
  // SERVICE_CONFIG_FAILURE_ACTIONS and SERVICE_CONFIG_FAILURE_ACTIONS_FLAG.
  virtual std::uint32_t SetDescription(ScHandle service, const std::string& text) = 0;
  virtual std::uint32_t SetSidType(ScHandle service, std::uint32_t sidType) = 0;
  virtual std::uint32_t SetFailureActions(ScHandle service, const FailureActions& actions) = 0;
  // fFailureActionsOnNonCrashFailures: whether the failure actions also follow a stop that the
  // service reports with a non-zero exit code, not only a process that ends without one.
  virtual std::uint32_t SetFailureActionsOnNonCrashFailures(ScHandle service, bool on) = 0;
  // SetSecurityInfo on the service object (SE_SERVICE) with DACL_SECURITY_INFORMATION only:
  // the DACL of `descriptor` (a self-relative security descriptor).
  virtual std::uint32_t SetServiceDacl(ScHandle service,
                                       const std::vector<std::uint8_t>& descriptor) = 0;
  // StartServiceW with no arguments.
  virtual std::uint32_t Start(ScHandle service) = 0;
  // ControlService with SERVICE_CONTROL_STOP.
  virtual std::uint32_t Stop(ScHandle service) = 0;
  // QueryServiceStatus: the current state.
  virtual std::uint32_t QueryState(ScHandle service, std::uint32_t* state) = 0;
  virtual std::uint32_t Delete(ScHandle service) = 0;
  virtual void Close(ScHandle handle) = 0;
  // The time between two polls of a service's state, or two attempts to create it.
  virtual void Sleep(std::chrono::milliseconds d) = 0;

  // ConvertStringSecurityDescriptorToSecurityDescriptorW (SDDL revision 1), as self-relative
  // bytes.
  virtual std::uint32_t DescriptorFromSddl(const std::string& sddl,
                                           std::vector<std::uint8_t>* descriptor) = 0;

  // StartServiceCtrlDispatcherW for the one service `name` of this process; returns when it
  // has stopped. RegisterServiceCtrlHandlerExW routes its requests to `entry`.
  virtual std::uint32_t RunDispatcher(const std::string& name, ServiceEntry& entry) = 0;
  // SetServiceStatus.
  virtual std::uint32_t SetStatus(StatusHandle status, const ServiceStatus& report) = 0;
};

// advapi32 of this system (Windows only, scm_api_win.cc).
std::shared_ptr<ScmApi> SystemScm();

}  // namespace hushway::platform::windows::svc
