// One run of the tunnel service under the service manager: the states it reports
// (START_PENDING, RUNNING accepting STOP and SHUTDOWN, STOP_PENDING, STOPPED with the exit
// code) and the control requests it answers, around the service's main routine.
//
// Reports and control requests are serialised by one lock, so an INTERROGATE answered on the
// dispatcher's thread never repeats a state the main routine has already left.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "app/service.h"
#include "platform/windows/scm_api.h"

namespace hushway::platform::windows::svc {

// How long the manager is told a pending state may last before the next report.
inline constexpr std::uint32_t kPendingWaitHintMs = 30000;

class ServiceRun final : public ServiceEntry, public app::ServiceControl {
 public:
  using MainRoutine = std::function<app::ServiceExit(app::ServiceControl&)>;
  ServiceRun(ScmApi& scm, MainRoutine main);

  // ServiceEntry: reports START_PENDING, runs the main routine, reports STOPPED with its exit
  // (a service-specific code as ERROR_SERVICE_SPECIFIC_ERROR with that code).
  void Main(StatusHandle status) override;
  // INTERROGATE reports the current status again; STOP and SHUTDOWN end AwaitStop; the rest
  // is not handled (ERROR_CALL_NOT_IMPLEMENTED).
  std::uint32_t Control(std::uint32_t code) override;

  // app::ServiceControl, for the main routine.
  void ReportRunning() override;
  void AwaitStop() override;
  void ReportStopping() override;
  void RequestStop() override;

 private:
  void report(const ServiceStatus& s);

  ScmApi& scm_;
  const MainRoutine main_;
  std::mutex mu_;
  std::condition_variable stopAsked_;
  StatusHandle handle_ = nullptr;  // guarded by mu_
  ServiceStatus current_;          // guarded by mu_
  bool stop_ = false;              // guarded by mu_
};

}  // namespace hushway::platform::windows::svc
