// The kill switch on the Windows Filtering Platform: a dynamic session with its own provider,
// sublayer and the filters of filter_set.h, added in one transaction. Windows removes every
// object of a dynamic session when its handle is closed or the process ends, so a crash never
// leaves the machine cut off.
//
// One instance per process holds the process's session handle and the owner of its filters;
// Enable (from the check to the store of the handle) and Close run one at a time under its
// lock. An Enable while filters are in force (a rebuild, or a newer owner taking over) swaps
// them inside the open session in one transaction: the old ones deleted and the new ones
// added, committed together, so there is no moment without them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <vector>

#include "platform/windows/fwp_api.h"
#include "platform/windows/kill_switch.h"
#include "platform/windows/process_identity.h"

namespace hushway::platform::windows::wfp {

class FilterSession final : public KillSwitch {
 public:
  FilterSession(std::shared_ptr<FwpApi> api, ProcessIdentity& identity);
  ~FilterSession() override;

  // Any failure aborts the transaction: a new session is closed again, so no filter of the
  // set stays in force, and a replacement leaves the filters in force as they were. Windows
  // error codes come back as "Firewall error at <source>:<line>: <system text>", naming the
  // step that failed.
  core::Status Enable(std::uint64_t luid, const std::vector<core::IPAddr>& resolvers, bool allowLAN,
                      const void* owner) override;
  void Close(const void* owner) override;
  bool IsOpen();

 private:
  using Ids = std::vector<std::uint64_t>;

  core::Status open(const FilterSetInput& input);
  core::Status replace(const FilterSetInput& input);
  // Runs `body` between begin and commit; aborts on any failure.
  core::Status transaction(FwpApi::Engine engine, const std::function<core::Status()>& body);
  core::Status addBase(FwpApi::Engine engine, const BaseObjects& base);
  core::Status addFilters(FwpApi::Engine engine, FilterSetInput input, const BaseObjects& base,
                          Ids& ids);

  const std::shared_ptr<FwpApi> api_;
  ProcessIdentity& identity_;  // process-wide, outlives this
  std::mutex mu_;
  // All guarded by mu_. The session is null while the kill switch is off.
  FwpApi::Engine session_ = nullptr;
  const void* owner_ = nullptr;
  BaseObjects base_;
  Ids filters_;  // the identifiers of the filters in force
};

// A Windows error code with the place in our source that met it.
core::Error wrapErr(std::uint32_t code,
                    std::source_location where = std::source_location::current());

}  // namespace hushway::platform::windows::wfp
