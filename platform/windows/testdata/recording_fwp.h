// The filtering platform and the process identity as the kill switch's tests see them: every
// WFP call recorded in order as a short line, with a chosen call answering "access denied".
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/fwp_api.h"
#include "platform/windows/process_identity.h"

namespace hushway::platform::windows::wfp::testing {

inline constexpr std::uint32_t kAccessDenied = 5;

// The call named `failing` (and the `failingFilter`th filter for "filter", the
// `failingDelete`th deletion for "delete") answers kAccessDenied. Runs of filter additions
// and deletions fold into one "filter xN" or "delete xN" line.
class RecordingFwp : public FwpApi {
 public:
  std::uint32_t EngineOpen(const SessionSpec& s, Engine* engine) override {
    Record(fmt::format("open {} / {} dynamic={} timeout={:#x}", s.name, s.description, s.dynamic,
                       s.txnWaitTimeoutMs));
    if (failing == "open") return kAccessDenied;
    *engine = reinterpret_cast<Engine>(++nextEngine_);
    open.push_back(*engine);
    return 0;
  }
  std::uint32_t EngineClose(Engine engine) override {
    std::erase(open, engine);
    return Answer("close");
  }
  std::uint32_t TransactionBegin(Engine) override { return Answer("begin"); }
  std::uint32_t TransactionCommit(Engine) override { return Answer("commit"); }
  std::uint32_t TransactionAbort(Engine) override { return Answer("abort"); }
  std::uint32_t ProviderAdd(Engine, const ProviderSpec& p) override {
    provider = p.key;
    return Answer("provider", fmt::format(" {} / {}", p.name, p.description));
  }
  std::uint32_t SubLayerAdd(Engine, const SubLayerSpec& s) override {
    sublayer = s.key;
    return Answer("sublayer", fmt::format(" {} / {} weight={:#x} of-provider={}", s.name,
                                          s.description, s.weight, s.providerKey == provider));
  }
  std::uint32_t FilterAdd(Engine, const Filter& f, const BaseObjects& base,
                          std::uint64_t* id) override {
    EXPECT_EQ(base.provider, provider);
    EXPECT_EQ(base.filters, sublayer);
    filters.push_back(f.name);
    if (failing == "filter" && filters.size() == failingFilter) return Answer("filter", "", true);
    *id = ++nextFilter_;
    return Answer("filter", "", false);
  }
  std::uint32_t FilterDeleteById(Engine, std::uint64_t id) override {
    deleted.push_back(id);
    return Answer("delete", "", failing == "delete" && deleted.size() == failingDelete);
  }
  std::uint32_t GetAppIdFromFileName(const std::string& path, AppIdBlob* appId) override {
    const auto rc = Answer("appid", " " + path);
    if (rc == 0) *appId = {blob_, sizeof blob_, blob_};
    return rc;
  }
  void FreeMemory(AppIdBlob appId) override {
    EXPECT_EQ(appId.owner, blob_);
    Record("free");
  }

  std::vector<std::string> Take() { return std::exchange(calls_, {}); }

  std::string failing;
  std::size_t failingFilter = 0;
  std::size_t failingDelete = 0;
  Guid provider, sublayer;
  std::vector<std::string> filters;  // names, in the order added
  std::vector<std::uint64_t> deleted;
  std::vector<Engine> open;  // sessions opened and not closed

 private:
  void Record(std::string line) {
    if (line == "filter" || line == "delete") {
      const std::string run = line + " x";
      if (!calls_.empty() && calls_.back().starts_with(run)) {
        calls_.back() = fmt::format("{}{}", run, std::stoi(calls_.back().substr(run.size())) + 1);
        return;
      }
      line = run + "1";
    }
    calls_.push_back(std::move(line));
  }
  std::uint32_t Answer(const std::string& call, const std::string& detail = "",
                       std::optional<bool> fail = std::nullopt) {
    Record(call + detail);
    return fail.value_or(failing == call) ? kAccessDenied : 0;
  }

  std::vector<std::string> calls_;
  std::uintptr_t nextEngine_ = 0x100;
  std::uint64_t nextFilter_ = 1000;
  std::uint8_t blob_[3] = {0xaa, 0xbb, 0xcc};
};

class FakeIdentity : public ProcessIdentity {
 public:
  core::Result<std::string> ExecutablePath() override {
    if (failPath) return core::Fail("GetModuleFileNameW: The handle is invalid.");
    return std::string(R"(C:\Program Files\Hushway\hushway.exe)");
  }
  core::Result<std::vector<std::uint8_t>> IdentityDescriptor() override {
    if (failDescriptor) return core::Fail("open process token: Access is denied.");
    return std::vector<std::uint8_t>{0x01, 0x00, 0x04, 0x80};
  }
  bool failPath = false, failDescriptor = false;
};

}  // namespace hushway::platform::windows::wfp::testing
