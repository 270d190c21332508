#include "platform/windows/filter_session.h"

#include <fmt/format.h>

#include <string_view>

#include "platform/windows/windows_error.h"

namespace hushway::platform::windows::wfp {
namespace {

// The source file as a path from the repository root ("platform/windows/filter_session.cc").
std::string_view SourceName(std::string_view path) {
  if (const auto at = path.rfind("platform/"); at != std::string_view::npos) return path.substr(at);
  return path.substr(path.find_last_of("/\\") + 1);
}

const SessionSpec kSession = {"Hushway", "Hushway dynamic session", /*dynamic=*/true,
                              /*txnWaitTimeoutMs=*/0xFFFFFFFF};

}  // namespace

core::Error wrapErr(std::uint32_t code, std::source_location where) {
  return core::Error::Wrap(
      fmt::format("Firewall error at {}:{}: ", SourceName(where.file_name()), where.line()),
      WindowsError(code));
}

FilterSession::FilterSession(std::shared_ptr<FwpApi> api, ProcessIdentity& identity)
    : api_(std::move(api)), identity_(identity) {}

FilterSession::~FilterSession() {
  if (session_ != nullptr) api_->EngineClose(session_);
}

core::Status FilterSession::Enable(std::uint64_t luid, const std::vector<core::IPAddr>& resolvers,
                                   bool allowLAN, const void* owner) {
  std::lock_guard lock(mu_);
  FilterSetInput input;
  input.tunnelLuid = luid;
  input.resolvers = resolvers;
  input.allowLAN = allowLAN;
  auto st = session_ == nullptr ? open(input) : replace(input);
  if (st) owner_ = owner;
  return st;
}

core::Status FilterSession::open(const FilterSetInput& input) {
  FwpApi::Engine engine = nullptr;
  if (const auto rc = api_->EngineOpen(kSession, &engine); rc != 0)
    return std::unexpected(wrapErr(rc));
  // New keys for every session, so a later session never meets objects of this one.
  const BaseObjects base{NewRandomGuid(), NewRandomGuid()};
  Ids ids;
  auto st = transaction(engine, [&]() -> core::Status {
    if (auto added = addBase(engine, base); !added) return added;
    return addFilters(engine, input, base, ids);
  });
  if (!st) {
    api_->EngineClose(engine);
    return st;
  }
  session_ = engine;
  base_ = base;
  filters_ = std::move(ids);
  return {};
}

core::Status FilterSession::replace(const FilterSetInput& input) {
  Ids ids;
  auto st = transaction(session_, [&]() -> core::Status {
    for (const std::uint64_t id : filters_) {
      if (const auto rc = api_->FilterDeleteById(session_, id); rc != 0) {
        return std::unexpected(wrapErr(rc));
      }
    }
    return addFilters(session_, input, base_, ids);
  });
  if (st) filters_ = std::move(ids);
  return st;
}

core::Status FilterSession::transaction(FwpApi::Engine engine,
                                        const std::function<core::Status()>& body) {
  if (const auto rc = api_->TransactionBegin(engine); rc != 0) return std::unexpected(wrapErr(rc));
  if (auto st = body(); !st) {
    api_->TransactionAbort(engine);
    return st;
  }
  if (const auto rc = api_->TransactionCommit(engine); rc != 0) {
    api_->TransactionAbort(engine);
    return std::unexpected(wrapErr(rc));
  }
  return {};
}

core::Status FilterSession::addBase(FwpApi::Engine engine, const BaseObjects& base) {
  if (const auto rc = api_->ProviderAdd(engine, {base.provider, "Hushway", "Hushway provider"});
      rc != 0) {
    return std::unexpected(wrapErr(rc));
  }
  if (const auto rc =
          api_->SubLayerAdd(engine, {base.filters, "Hushway filters",
                                     "Permissive and blocking filters", base.provider, 0xFFFF});
      rc != 0) {
    return std::unexpected(wrapErr(rc));
  }
  return {};
}

core::Status FilterSession::addFilters(FwpApi::Engine engine, FilterSetInput input,
                                       const BaseObjects& base, Ids& ids) {
  auto path = identity_.ExecutablePath();
  if (!path) return std::unexpected(path.error());
  AppIdBlob appId;
  if (const auto rc = api_->GetAppIdFromFileName(*path, &appId); rc != 0) {
    return std::unexpected(wrapErr(rc));
  }
  input.appId.assign(appId.data, appId.data + appId.size);
  api_->FreeMemory(appId);
  auto descriptor = identity_.IdentityDescriptor();
  if (!descriptor) return std::unexpected(descriptor.error());
  input.identityDescriptor = std::move(*descriptor);

  for (const Filter& f : BuildFilterSet(input)) {
    std::uint64_t id = 0;
    if (const auto rc = api_->FilterAdd(engine, f, base, &id); rc != 0) {
      return std::unexpected(wrapErr(rc));
    }
    ids.push_back(id);
  }
  return {};
}

void FilterSession::Close(const void* owner) {
  std::lock_guard lock(mu_);
  if (session_ == nullptr || owner_ != owner) return;
  api_->EngineClose(session_);
  session_ = nullptr;
  owner_ = nullptr;
  filters_.clear();
}

bool FilterSession::IsOpen() {
  std::lock_guard lock(mu_);
  return session_ != nullptr;
}

}  // namespace hushway::platform::windows::wfp
