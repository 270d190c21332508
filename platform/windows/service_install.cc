#include "platform/windows/service_install.h"

#include "app/service.h"
#include "platform/windows/command_line.h"
#include "platform/windows/windows_error.h"

namespace hushway::platform::windows::svc {
namespace {

// Closes its handle when it goes.
class Owned {
 public:
  Owned(ScmApi& api, ScHandle h) : api_(api), h_(h) {}
  ~Owned() { api_.Close(h_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

 private:
  ScmApi& api_;
  const ScHandle h_;
};

core::Error Wrapped(std::string_view prefix, std::uint32_t code) {
  return core::Error::Wrap(prefix, WindowsError(code));
}

// The 1072 retry: the old service is gone only once its last handle is closed.
std::uint32_t CreateWithRetry(ScmApi& scm, ScHandle manager, const ServiceConfig& config,
                              ScHandle* service) {
  std::uint32_t rc = 0;
  for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
    rc = scm.CreateService(manager, config, service);
    if (rc != kErrorMarkedForDelete || attempt == kCreateAttempts) break;
    scm.Sleep(kCreateRetryWait);
  }
  return rc;
}

}  // namespace

core::Status RemoveService(ScmApi& scm, ScHandle manager) {
  ScHandle service = nullptr;
  // Only a service that does not exist is removed already: without the rights to open it
  // (an ordinary user's), it stays, and the caller must hear so.
  if (const auto rc = scm.OpenService(manager, std::string(kServiceName),
                                      kServiceQueryStatus | kServiceStop | kDelete, &service);
      rc == kErrorServiceDoesNotExist) {
    return {};
  } else if (rc != 0) {
    return std::unexpected(Wrapped("open service: ", rc));
  }
  Owned closing(scm, service);
  std::uint32_t state = 0;
  if (scm.QueryState(service, &state) == 0 && state != kStopped) {
    (void)scm.Stop(service);
    for (int poll = 0; poll < kStopPolls; ++poll) {
      if (scm.QueryState(service, &state) != 0 || state == kStopped) break;
      scm.Sleep(kStopPollWait);
    }
  }
  if (const auto rc = scm.Delete(service); rc != 0 && rc != kErrorMarkedForDelete) {
    return std::unexpected(Wrapped("delete service: ", rc));
  }
  return {};
}

core::Status InstallService(ScmApi& scm, wfp::ProcessIdentity& identity) {
  auto exe = identity.ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  ScHandle manager = nullptr;
  if (const auto rc = scm.OpenManager(kManagerConnect | kManagerCreateService, &manager); rc != 0) {
    return std::unexpected(WindowsError(rc));
  }
  Owned closingManager(scm, manager);
  if (auto st = RemoveService(scm, manager); !st) return st;

  const ServiceConfig config{std::string(kServiceName),
                             std::string(app::kServiceDisplayName),
                             kServiceAllAccess,
                             kOwnProcess,
                             kAutoStart,
                             kErrorNormal,
                             QuoteArgument(*exe) + " --service"};
  ScHandle service = nullptr;
  if (const auto rc = CreateWithRetry(scm, manager, config, &service); rc != 0) {
    return std::unexpected(Wrapped("create service: ", rc));
  }
  Owned closingService(scm, service);
  // The description and the service's own SID are part of what is created: without them the
  // new service is deleted again.
  std::uint32_t rc = scm.SetDescription(service, std::string(app::kServiceDescription));
  if (rc == 0) rc = scm.SetSidType(service, kSidTypeUnrestricted);
  if (rc != 0) {
    (void)scm.Delete(service);
    return std::unexpected(Wrapped("create service: ", rc));
  }
  // Best effort: a service without them still runs. The service stops with a non-zero exit
  // code when its serving ends, which the manager answers with the failure actions only when
  // told to.
  (void)scm.SetFailureActions(service, {86400, {2000, 5000, 30000}});
  (void)scm.SetFailureActionsOnNonCrashFailures(service, true);
  std::vector<std::uint8_t> dacl;
  if (scm.DescriptorFromSddl(std::string(kServiceDaclSddl), &dacl) == 0) {
    (void)scm.SetServiceDacl(service, dacl);
  }
  if (const auto started = scm.Start(service); started != 0) {
    return std::unexpected(Wrapped("start service: ", started));
  }
  return {};
}

core::Status UninstallService(ScmApi& scm) {
  ScHandle manager = nullptr;
  if (const auto rc = scm.OpenManager(kManagerConnect, &manager); rc != 0) {
    return std::unexpected(WindowsError(rc));
  }
  Owned closing(scm, manager);
  return RemoveService(scm, manager);
}

bool StartServiceAsUser(ScmApi& scm) {
  ScHandle manager = nullptr;
  if (scm.OpenManager(kManagerConnect, &manager) != 0) return false;
  Owned closingManager(scm, manager);
  ScHandle service = nullptr;
  if (scm.OpenService(manager, std::string(kServiceName), kServiceQueryStatus | kServiceStart,
                      &service) != 0) {
    return false;
  }
  Owned closingService(scm, service);
  const auto rc = scm.Start(service);
  return rc == 0 || rc == kErrorServiceAlreadyRunning;
}

}  // namespace hushway::platform::windows::svc
