#include "platform/windows/service_run.h"

namespace hushway::platform::windows::svc {

ServiceRun::ServiceRun(ScmApi& scm, MainRoutine main) : scm_(scm), main_(std::move(main)) {}

void ServiceRun::report(const ServiceStatus& s) {
  current_ = s;
  (void)scm_.SetStatus(handle_, current_);
}

void ServiceRun::Main(StatusHandle status) {
  {
    std::lock_guard lock(mu_);
    handle_ = status;
    report({kStartPending, 0, 0, 0, 1, kPendingWaitHintMs});
  }
  const app::ServiceExit exit = main_(*this);
  std::lock_guard lock(mu_);
  if (exit.serviceSpecific) {
    report({kStopped, 0, kErrorServiceSpecific, exit.code, 0, 0});
  } else {
    report({kStopped, 0, exit.code, 0, 0, 0});
  }
}

std::uint32_t ServiceRun::Control(std::uint32_t code) {
  std::lock_guard lock(mu_);
  switch (code) {
    case kControlInterrogate:
      if (handle_ != nullptr) report(current_);
      return 0;
    case kControlStop:
    case kControlShutdown:
      stop_ = true;
      stopAsked_.notify_all();
      return 0;
    default:
      return kErrorCallNotImplemented;
  }
}

void ServiceRun::ReportRunning() {
  std::lock_guard lock(mu_);
  report({kRunning, kAcceptStop | kAcceptShutdown, 0, 0, 0, 0});
}

void ServiceRun::AwaitStop() {
  std::unique_lock lock(mu_);
  stopAsked_.wait(lock, [&] { return stop_; });
}

void ServiceRun::RequestStop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  stopAsked_.notify_all();
}

void ServiceRun::ReportStopping() {
  std::lock_guard lock(mu_);
  report({kStopPending, 0, 0, 0, 1, kPendingWaitHintMs});
}

}  // namespace hushway::platform::windows::svc
