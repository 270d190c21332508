// The kill switch on the Windows Filtering Platform: a dynamic session with its own provider,
// sublayer and the filters of filter_set.h, added in one transaction. Windows removes every
// object of a dynamic session when its handle is closed or the process ends, so a crash never
// leaves the machine cut off.
//
// One instance per process holds the process's session handle; Enable (from the check to the
// store of the handle) and Close run one at a time under its lock.
#pragma once

#include <memory>
#include <mutex>
#include <source_location>

#include "platform/windows/fwp_api.h"
#include "platform/windows/kill_switch.h"
#include "platform/windows/process_identity.h"

namespace hushway::platform::windows::wfp {

class FilterSession final : public KillSwitch {
 public:
  FilterSession(std::shared_ptr<FwpApi> api, ProcessIdentity& identity);
  ~FilterSession() override;

  // Fails with "The firewall has already been enabled" while a session is open, without a
  // call to WFP. Any other failure aborts the transaction and closes the session, so no
  // filter of the set stays in force; Windows error codes come back as "Firewall error at
  // <source>:<line>: <system text>", naming the step that failed.
  core::Status Enable(std::uint64_t luid, const std::vector<core::IPAddr>& resolvers,
                      bool allowLAN) override;
  void Close() override;
  bool IsOpen();

 private:
  core::Status runTransaction(FwpApi::Engine engine, const FilterSetInput& input);
  core::Status addFilterSet(FwpApi::Engine engine, FilterSetInput input);

  const std::shared_ptr<FwpApi> api_;
  ProcessIdentity& identity_;  // process-wide, outlives this
  std::mutex mu_;
  FwpApi::Engine session_ = nullptr;  // guarded by mu_; null while the kill switch is off
};

// A Windows error code with the place in our source that met it.
core::Error wrapErr(std::uint32_t code,
                    std::source_location where = std::source_location::current());

}  // namespace hushway::platform::windows::wfp
