#include "platform/windows/windows_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "engine/net/pipe.h"
#include "platform/windows/service_install.h"
#include "platform/windows/service_run.h"
#include "platform/windows/testdata/recording_fwp.h"
#include "platform/windows/windows_error.h"
#include "tests/support/log_capture.h"

namespace hushway::platform::windows {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using wfp::testing::FakeIdentity;

constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kServiceDoesNotExist = 1060;
constexpr std::uint32_t kNotConnected = 1063;  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT

std::string StateName(std::uint32_t s) {
  switch (s) {
    case svc::kStopped:
      return "STOPPED";
    case svc::kStartPending:
      return "START_PENDING";
    case svc::kStopPending:
      return "STOP_PENDING";
    case svc::kRunning:
      return "RUNNING";
  }
  return std::to_string(s);
}

// The service manager of one machine, as far as the service roles see it: every call recorded
// as a line, the service's existence and state kept, chosen calls failing.
class RecordingScm : public svc::ScmApi {
 public:
  // The machine.
  bool installed = false;
  std::uint32_t state = svc::kStopped;
  int pollsUntilStopped = 0;  // after a stop request, queries still showing STOP_PENDING
  int markedForDelete = 0;    // creations answered with ERROR_SERVICE_MARKED_FOR_DELETE
  std::map<std::string, std::uint32_t> failing;  // call name -> error code
  std::uint32_t dispatcherError = 0;

  std::uint32_t OpenManager(std::uint32_t access, svc::ScHandle* scm) override {
    return Open(fmt::format("manager {:#x}", access), "manager", scm);
  }
  std::uint32_t CreateService(svc::ScHandle scm, const svc::ServiceConfig& c,
                              svc::ScHandle* service) override {
    EXPECT_EQ(KindOf(scm), "manager");
    const std::string line =
        fmt::format("create {} / {} access={:#x} type={:#x} start={} error={} path={}", c.name,
                    c.displayName, c.access, c.type, c.startType, c.errorControl, c.binaryPath);
    if (markedForDelete > 0) {
      --markedForDelete;
      calls.push_back(line + " -> 1072");
      return svc::kErrorMarkedForDelete;
    }
    if (const auto rc = Open(line, "service", service); rc != 0) return rc;
    installed = true;
    state = svc::kStopped;
    return 0;
  }
  std::uint32_t OpenService(svc::ScHandle scm, const std::string& name, std::uint32_t access,
                            svc::ScHandle* service) override {
    EXPECT_EQ(KindOf(scm), "manager");
    const std::string line = fmt::format("open {} {:#x}", name, access);
    if (!installed) {
      calls.push_back(line + " -> 1060");
      return kServiceDoesNotExist;
    }
    return Open(line, "service", service);
  }
  std::uint32_t SetDescription(svc::ScHandle s, const std::string& text) override {
    return Call(s, "description", text);
  }
  std::uint32_t SetSidType(svc::ScHandle s, std::uint32_t type) override {
    return Call(s, "sid-type", std::to_string(type));
  }
  std::uint32_t SetFailureActions(svc::ScHandle s, const svc::FailureActions& a) override {
    return Call(s, "failure-actions",
                fmt::format("reset={}s restart={}ms", a.resetPeriodSeconds,
                            fmt::join(a.restartDelaysMs, ",")));
  }
  std::uint32_t SetFailureActionsOnNonCrashFailures(svc::ScHandle s, bool on) override {
    return Call(s, "failure-actions-flag", on ? "on" : "off");
  }
  std::uint32_t SetServiceDacl(svc::ScHandle s, const std::vector<std::uint8_t>& sd) override {
    return Call(s, "dacl", std::string(sd.begin(), sd.end()));
  }
  std::uint32_t Start(svc::ScHandle s) override {
    const auto rc = Call(s, "start", "");
    if (rc == 0) state = svc::kRunning;
    return rc;
  }
  std::uint32_t Stop(svc::ScHandle s) override {
    const auto rc = Call(s, "stop", "");
    if (rc == 0 && state == svc::kRunning) state = svc::kStopPending;
    return rc;
  }
  std::uint32_t QueryState(svc::ScHandle s, std::uint32_t* out) override {
    EXPECT_EQ(KindOf(s), "service");
    if (auto it = failing.find("query"); it != failing.end()) {
      calls.push_back("query -> failed");
      return it->second;
    }
    if (state == svc::kStopPending && pollsUntilStopped-- <= 0) state = svc::kStopped;
    calls.push_back("query " + StateName(state));
    *out = state;
    return 0;
  }
  std::uint32_t Delete(svc::ScHandle s) override {
    const auto rc = Call(s, "delete", "");
    if (rc == 0) installed = false;
    return rc;
  }
  void Close(svc::ScHandle h) override {
    calls.push_back("close " + KindOf(h));
    open_.erase(h);
  }
  void Sleep(std::chrono::milliseconds d) override {
    calls.push_back(fmt::format("sleep {}ms", d.count()));
  }
  std::uint32_t DescriptorFromSddl(const std::string& sddl,
                                   std::vector<std::uint8_t>* sd) override {
    calls.push_back("sddl " + sddl);
    if (auto it = failing.find("sddl"); it != failing.end()) return it->second;
    sd->assign(sddl.begin(), sddl.end());  // the text stands for the descriptor it makes
    return 0;
  }
  std::uint32_t RunDispatcher(const std::string& name, svc::ServiceEntry& e) override {
    calls.push_back("dispatch " + name);
    if (dispatcherError != 0) return dispatcherError;
    {
      std::lock_guard lock(mu_);
      entry_ = &e;
    }
    e.Main(kStatusHandle);
    std::lock_guard lock(mu_);
    entry_ = nullptr;
    return 0;
  }
  std::uint32_t SetStatus(svc::StatusHandle h, const svc::ServiceStatus& s) override {
    EXPECT_EQ(h, kStatusHandle);
    std::lock_guard lock(mu_);
    statuses.push_back(fmt::format("{} accepts={:#x} exit={}/{} checkpoint={} wait={}",
                                   StateName(s.state), s.controlsAccepted, s.win32ExitCode,
                                   s.serviceSpecificExitCode, s.checkPoint, s.waitHint));
    cv_.notify_all();
    return 0;
  }

  // A control request from the manager, once the service has reported `afterState`.
  std::uint32_t SendControl(std::uint32_t code, const std::string& afterState) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return entry_ != nullptr && !statuses.empty() && statuses.back().starts_with(afterState);
    });
    svc::ServiceEntry* e = entry_;
    lock.unlock();
    return e->Control(code);
  }

  Lines Take() { return std::exchange(calls, {}); }
  bool AllClosed() const { return open_.empty(); }

  Lines calls;
  Lines statuses;

 private:
  inline static const auto kStatusHandle = reinterpret_cast<svc::StatusHandle>(0x5e);

  std::uint32_t Open(const std::string& line, const std::string& kind, svc::ScHandle* out) {
    const std::string call = line.substr(0, line.find(' '));
    if (auto it = failing.find(call); it != failing.end()) {
      calls.push_back(line + " -> failed");
      return it->second;
    }
    calls.push_back(line);
    *out = reinterpret_cast<svc::ScHandle>(++next_);
    open_[*out] = kind;
    return 0;
  }
  std::uint32_t Call(svc::ScHandle s, const std::string& name, const std::string& detail) {
    EXPECT_EQ(KindOf(s), "service");
    const auto it = failing.find(name);
    calls.push_back(detail.empty() ? name : name + " " + detail);
    if (it != failing.end()) calls.back() += " -> failed";
    return it == failing.end() ? 0 : it->second;
  }
  std::string KindOf(svc::ScHandle h) const {
    auto it = open_.find(h);
    return it == open_.end() ? "unknown handle" : it->second;
  }

  std::uintptr_t next_ = 0x100;
  std::map<svc::ScHandle, std::string> open_;
  std::mutex mu_;
  std::condition_variable cv_;
  svc::ServiceEntry* entry_ = nullptr;  // guarded by mu_
};

class InstalledIdentity : public FakeIdentity {
 public:
  core::Result<std::string> ExecutablePath() override {
    if (failPath) return FakeIdentity::ExecutablePath();
    return path;
  }
  std::string path = R"(C:\Program Files\Hushway\hushway.exe)";
};

// The checks' system calls, answering from a script: the process at the other end of the
// pipe runs `image` as `user`. The rights asked for are recorded.
class ScriptedClients : public PipeClientApi {
 public:
  std::uint32_t ClientProcessId(void* pipe, std::uint32_t* pid) override {
    EXPECT_EQ(pipe, kHandle);
    *pid = 4242;
    return failing == "pid" ? kAccessDenied : 0;
  }
  std::uint32_t ServerProcessId(void* pipe, std::uint32_t* pid) override {
    EXPECT_EQ(pipe, kHandle);
    *pid = 4242;
    return failing == "pid" ? kAccessDenied : 0;
  }
  std::uint32_t OpenProcess(std::uint32_t pid, std::uint32_t access, void** process) override {
    EXPECT_EQ(pid, 4242u);
    asked.push_back(fmt::format("process {:#x}", access));
    if (failing == "open") return kAccessDenied;
    *process = &process_;
    ++handles;
    return 0;
  }
  std::uint32_t ImagePath(void* process, std::string* path) override {
    EXPECT_EQ(process, &process_);
    *path = image;
    return failing == "image" ? kAccessDenied : 0;
  }
  std::uint32_t OpenToken(void* process, std::uint32_t access, void** token) override {
    EXPECT_EQ(process, &process_);
    asked.push_back(fmt::format("token {:#x}", access));
    if (failing == "token") return kAccessDenied;
    *token = &token_;
    ++handles;
    return 0;
  }
  std::uint32_t TokenUser(void* token, std::string* sid) override {
    EXPECT_EQ(token, &token_);
    *sid = user;
    return failing == "user" ? kAccessDenied : 0;
  }
  std::uint32_t TokenIsAdmin(void* token, bool* admin) override {
    EXPECT_EQ(token, &token_);
    *admin = elevated;
    return 0;
  }
  void Close(void* handle) override {
    EXPECT_TRUE(handle == &process_ || handle == &token_);
    --handles;
  }
  bool SamePathText(std::string_view a, std::string_view b) override {
    // ASCII letters are enough for the test; the real one folds all of Unicode.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) ==
             std::tolower(static_cast<unsigned char>(y));
    });
  }

  inline static void* const kHandle = reinterpret_cast<void*>(0x77);
  std::string failing;
  std::string image;
  std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  bool elevated = false;
  int handles = 0;  // open process and token handles
  Lines asked;      // "process RIGHTS", "token RIGHTS"

 private:
  int process_ = 0, token_ = 0;  // their addresses stand for the handles
};

// The DACLs of the service's own process and token: each entry added is recorded.
class RecordingOwnObjects : public OwnObjectsApi {
 public:
  std::uint32_t AllowInDacl(OwnObject object, std::string_view trustee,
                            std::uint32_t rights) override {
    const char* name = object == OwnObject::kProcess ? "process" : "token";
    calls.push_back(fmt::format("{} {:#x} to {}", name, rights, trustee));
    return failing == name ? kAccessDenied : 0;
  }
  std::string failing;
  Lines calls;
};

// A stream that is a named pipe end as far as the check can tell.
class FakePipeConn : public net::Conn, public PipeEndpoint {
 public:
  core::Result<std::size_t> Read(std::span<std::uint8_t>) override { return 0; }
  core::Status Write(std::span<const std::uint8_t>) override { return {}; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  void Close() override {}
  std::optional<net::SocketAddr> RemoteAddr() const override { return std::nullopt; }
  void* PipeHandle() override { return ScriptedClients::kHandle; }
};

const std::string kExe = R"(C:\Program Files\Hushway\hushway.exe)";
const std::string kCreate =
    R"(create HushwayService / Corvane Hushway access=0xf01ff type=0x10 start=2 error=1 )"
    R"(path="C:\Program Files\Hushway\hushway.exe" --service)";
const std::string kServiceDacl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPLOCRRC;;;IU)";
// From the creation to the start, all succeeding.
const Lines kConfigureAndStart = {
    kCreate,
    "description Keeps the Hushway VPN tunnel and its kill switch running.",
    "sid-type 1",
    "failure-actions reset=86400s restart=2000,5000,30000ms",
    // A stop with a non-zero exit code (serving ended) restarts the service too.
    "failure-actions-flag on",
    "sddl " + kServiceDacl,
    "dacl " + kServiceDacl,
    "start",
    "close service",
    "close manager",
};

Lines Cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class ServiceSystemTest : public ::testing::Test {
 protected:
  ServiceSystemTest() {
    ServiceParts parts;
    parts.scm = scm_;
    parts.clients = clients_;
    parts.ownObjects = ownObjects_;
    parts.identity = &identity_;
    parts.listen = [this](const std::string& name, const std::vector<std::uint8_t>& sd)
        -> core::Result<std::unique_ptr<net::Listener>> {
      listened_.push_back(fmt::format("{} {}", name, std::string(sd.begin(), sd.end())));
      return core::Fail("listen: not here");
    };
    system_ = std::make_unique<WindowsServiceSystem>(std::move(parts));
  }

  // Runs a role the way the program does; what it printed to standard error.
  std::string Role(const std::string& arg, int want_exit) {
    const std::vector<std::string> args = {arg};
    std::ostringstream err;
    int code = -1;
    EXPECT_TRUE(app::handleServiceCommand(args, *system_, {}, "1.2.3", err, code));
    EXPECT_EQ(code, want_exit);
    return err.str();
  }

  std::shared_ptr<RecordingScm> scm_ = std::make_shared<RecordingScm>();
  std::shared_ptr<ScriptedClients> clients_ = std::make_shared<ScriptedClients>();
  std::shared_ptr<RecordingOwnObjects> ownObjects_ = std::make_shared<RecordingOwnObjects>();
  InstalledIdentity identity_;
  Lines listened_;
  std::unique_ptr<WindowsServiceSystem> system_;
};

TEST_F(ServiceSystemTest, InstallCreatesConfiguresAndStartsTheService) {
  EXPECT_EQ(Role("--install-service", 0), "");
  EXPECT_EQ(scm_->Take(),
            Cat({{"manager 0x3", "open HushwayService 0x10024 -> 1060"}, kConfigureAndStart}));
  EXPECT_TRUE(scm_->AllClosed());
  EXPECT_EQ(scm_->state, svc::kRunning);
}

TEST_F(ServiceSystemTest, ThePathIsQuotedOnlyWhenItNeedsIt) {
  identity_.path = R"(C:\Hushway\hushway.exe)";
  ASSERT_TRUE(system_->Install().has_value());
  EXPECT_EQ(scm_->Take()[2],
            R"(create HushwayService / Corvane Hushway access=0xf01ff type=0x10 start=2 )"
            R"(error=1 path=C:\Hushway\hushway.exe --service)");
}

TEST_F(ServiceSystemTest, ReinstallStopsWaitsDeletesThenCreatesAndStarts) {
  scm_->installed = true;
  scm_->state = svc::kRunning;
  scm_->pollsUntilStopped = 2;
  EXPECT_EQ(Role("--INSTALL-SERVICE", 0), "");
  EXPECT_EQ(scm_->Take(), Cat({{"manager 0x3", "open HushwayService 0x10024", "query RUNNING",
                                "stop", "query STOP_PENDING", "sleep 500ms", "query STOP_PENDING",
                                "sleep 500ms", "query STOPPED", "delete", "close service"},
                               kConfigureAndStart}));
  EXPECT_TRUE(scm_->AllClosed());
}

TEST_F(ServiceSystemTest, RemovalWaitsAtMostSixtyPollsAndStopsAtAFailingQuery) {
  struct Case {
    const char* name;
    int pollsUntilStopped;
    bool queryFails;  // every query after the stop request fails
    int wantPolls;    // queries after the stop request
  };
  const Case cases[] = {
      {"never stops", 1000, false, 60},
      {"stops on the last poll", 59, false, 60},
      {"already stopped", -1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scm = std::make_shared<RecordingScm>();
    scm->installed = true;
    scm->state = c.pollsUntilStopped < 0 ? svc::kStopped : svc::kRunning;
    scm->pollsUntilStopped = c.pollsUntilStopped;
    ASSERT_TRUE(svc::UninstallService(*scm).has_value());
    const Lines calls = scm->Take();
    const auto polls = std::count_if(calls.begin(), calls.end(),
                                     [](const std::string& l) { return l.starts_with("query"); });
    EXPECT_EQ(polls, c.wantPolls + 1);  // and the one before the stop request
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), c.wantPolls > 0 ? 1 : 0);
    EXPECT_EQ(calls[calls.size() - 3], "delete");
    EXPECT_FALSE(scm->installed);
    EXPECT_TRUE(scm->AllClosed());
  }

  // A query that fails ends the wait at once; the service is deleted all the same.
  scm_->installed = true;
  scm_->state = svc::kRunning;
  scm_->failing["query"] = kAccessDenied;
  ASSERT_TRUE(svc::UninstallService(*scm_).has_value());
  EXPECT_EQ(scm_->Take(), (Lines{"manager 0x1", "open HushwayService 0x10024", "query -> failed",
                                 "delete", "close service", "close manager"}));
}

TEST_F(ServiceSystemTest, UninstallWithoutAServiceSucceedsAndPrintsNothing) {
  EXPECT_EQ(Role("--uninstall-service", 0), "");
  EXPECT_EQ(scm_->Take(),
            (Lines{"manager 0x1", "open HushwayService 0x10024 -> 1060", "close manager"}));
  EXPECT_TRUE(scm_->AllClosed());
}

TEST_F(ServiceSystemTest, UninstallWithoutAdministratorRightsSaysSoAndFails) {
  // An ordinary user may connect to the manager and open the service only to query and start
  // it: the removal's open is refused, and the service stays.
  scm_->installed = true;
  scm_->state = svc::kRunning;
  scm_->failing["open"] = kAccessDenied;
  EXPECT_EQ(Role("--uninstall-service", 1),
            "open service: " + WindowsError(kAccessDenied).text() + "\n");
  EXPECT_EQ(scm_->Take(),
            (Lines{"manager 0x1", "open HushwayService 0x10024 -> failed", "close manager"}));
  EXPECT_TRUE(scm_->installed);
  EXPECT_EQ(scm_->state, svc::kRunning);
  EXPECT_TRUE(scm_->AllClosed());
}

TEST_F(ServiceSystemTest, DeletionFailures) {
  struct Case {
    std::uint32_t code;
    std::string wantError;  // empty: success
  };
  const Case cases[] = {
      {svc::kErrorMarkedForDelete, ""},
      {kAccessDenied, "delete service: " + WindowsError(kAccessDenied).text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    RecordingScm scm;
    scm.installed = true;
    scm.failing["delete"] = c.code;
    const auto st = svc::UninstallService(scm);
    EXPECT_EQ(st.has_value() ? "" : st.error().text(), c.wantError);
    EXPECT_TRUE(scm.AllClosed());
  }
}

TEST_F(ServiceSystemTest, CreationRetriesWhileTheOldServiceIsMarkedForDeletion) {
  scm_->markedForDelete = 3;
  ASSERT_TRUE(system_->Install().has_value());
  const std::string marked = kCreate + " -> 1072";
  EXPECT_EQ(scm_->Take(), Cat({{"manager 0x3", "open HushwayService 0x10024 -> 1060", marked,
                                "sleep 500ms", marked, "sleep 500ms", marked, "sleep 500ms"},
                               kConfigureAndStart}));

  // Twenty attempts in all, with a wait between two attempts, then the error.
  scm_->markedForDelete = 1000;
  const auto st = system_->Install();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "create service: " + WindowsError(svc::kErrorMarkedForDelete).text());
  const Lines calls = scm_->Take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), marked), 20);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "sleep 500ms"), 19);
  EXPECT_EQ(calls.back(), "close manager");
  EXPECT_TRUE(scm_->AllClosed());
}

TEST_F(ServiceSystemTest, InstallFailures) {
  struct Case {
    const char* failing;
    std::string wantError;  // empty: installed all the same
    Lines wantTail;         // the last calls
  };
  const std::string denied = WindowsError(kAccessDenied).text();
  const Case cases[] = {
      {"manager", denied, {"manager 0x3 -> failed"}},
      {"create", "create service: " + denied, {kCreate + " -> failed", "close manager"}},
      {"description",
       "create service: " + denied,
       {"description Keeps the Hushway VPN tunnel and its kill switch running. -> failed", "delete",
        "close service", "close manager"}},
      {"sid-type",
       "create service: " + denied,
       {"sid-type 1 -> failed", "delete", "close service", "close manager"}},
      {"failure-actions",
       "",
       {"failure-actions reset=86400s restart=2000,5000,30000ms -> failed",
        "failure-actions-flag on", "sddl " + kServiceDacl, "dacl " + kServiceDacl, "start",
        "close service", "close manager"}},
      {"failure-actions-flag",
       "",
       {"failure-actions-flag on -> failed", "sddl " + kServiceDacl, "dacl " + kServiceDacl,
        "start", "close service", "close manager"}},
      {"sddl", "", {"sddl " + kServiceDacl, "start", "close service", "close manager"}},
      {"dacl",
       "",
       {"dacl " + kServiceDacl + " -> failed", "start", "close service", "close manager"}},
      {"start", "start service: " + denied, {"start -> failed", "close service", "close manager"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    auto scm = std::make_shared<RecordingScm>();
    scm->failing[c.failing] = kAccessDenied;
    const auto st = svc::InstallService(*scm, identity_);
    EXPECT_EQ(st.has_value() ? "" : st.error().text(), c.wantError);
    const Lines calls = scm->Take();
    ASSERT_GE(calls.size(), c.wantTail.size());
    EXPECT_EQ(Lines(calls.end() - c.wantTail.size(), calls.end()), c.wantTail);
    EXPECT_TRUE(scm->AllClosed());
  }

  // The executable's path comes first: without it nothing is opened.
  identity_.failPath = true;
  EXPECT_EQ(Role("--install-service", 1), "GetModuleFileNameW: The handle is invalid.\n");
  EXPECT_EQ(scm_->Take(), Lines{});
}

TEST_F(ServiceSystemTest, StartAsUserAsksOnlyForTheRightsAUserHas) {
  struct Case {
    const char* failing;
    std::uint32_t code;
    bool installed;
    bool want;
  };
  const Case cases[] = {
      {"", 0, true, true},
      {"start", svc::kErrorServiceAlreadyRunning, true, true},
      {"start", kAccessDenied, true, false},
      {"", 0, false, false},
      {"manager", kAccessDenied, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} installed={}", c.failing, c.code, c.installed));
    RecordingScm scm;
    scm.installed = c.installed;
    if (*c.failing != '\0') scm.failing[c.failing] = c.code;
    EXPECT_EQ(svc::StartServiceAsUser(scm), c.want);
    const Lines calls = scm.Take();
    EXPECT_TRUE(calls[0].starts_with("manager 0x1"));
    if (calls.size() > 1) {
      EXPECT_TRUE(calls[1].starts_with("open HushwayService 0x14"));
    }
    EXPECT_TRUE(scm.AllClosed());
  }
}

TEST_F(ServiceSystemTest, ARunReportsEveryStateAndAnswersTheManagersRequests) {
  std::vector<std::string> steps;
  std::optional<core::Result<int>> result;
  std::thread service([&] {
    result = system_->Run([&](app::ServiceControl& control) {
      control.ReportRunning();
      control.AwaitStop();
      control.ReportStopping();
      steps.push_back("disconnected");  // the tunnel ends before the service says stopped
      return app::ServiceExit{};
    });
  });
  EXPECT_EQ(scm_->SendControl(svc::kControlInterrogate, "RUNNING"), 0u);
  EXPECT_EQ(scm_->SendControl(15 /* SERVICE_CONTROL_PRESHUTDOWN */, "RUNNING"),
            svc::kErrorCallNotImplemented);
  EXPECT_EQ(scm_->SendControl(2 /* SERVICE_CONTROL_PAUSE */, "RUNNING"),
            svc::kErrorCallNotImplemented);
  EXPECT_EQ(scm_->SendControl(svc::kControlStop, "RUNNING"), 0u);
  service.join();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(**result, 0);
  EXPECT_EQ(steps, Lines{"disconnected"});
  EXPECT_EQ(scm_->Take(), Lines{"dispatch HushwayService"});
  EXPECT_EQ(scm_->statuses, (Lines{
                                "START_PENDING accepts=0x0 exit=0/0 checkpoint=1 wait=30000",
                                "RUNNING accepts=0x5 exit=0/0 checkpoint=0 wait=0",
                                "RUNNING accepts=0x5 exit=0/0 checkpoint=0 wait=0",
                                "STOP_PENDING accepts=0x0 exit=0/0 checkpoint=1 wait=30000",
                                "STOPPED accepts=0x0 exit=0/0 checkpoint=0 wait=0",
                            }));
}

TEST_F(ServiceSystemTest, ShutdownStopsTheServiceAndAServiceSpecificExitIsReportedAsSuch) {
  struct Case {
    app::ServiceExit exit;
    bool waitsForStop;
    Lines want;
  };
  const Case cases[] = {
      {{false, 0},
       true,
       {"START_PENDING accepts=0x0 exit=0/0 checkpoint=1 wait=30000",
        "RUNNING accepts=0x5 exit=0/0 checkpoint=0 wait=0",
        "STOP_PENDING accepts=0x0 exit=0/0 checkpoint=1 wait=30000",
        "STOPPED accepts=0x0 exit=0/0 checkpoint=0 wait=0"}},
      // The endpoint could not be made: from START_PENDING straight to STOPPED.
      {{true, 2},
       false,
       {"START_PENDING accepts=0x0 exit=0/0 checkpoint=1 wait=30000",
        "STOPPED accepts=0x0 exit=1066/2 checkpoint=0 wait=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit.code);
    RecordingScm scm;
    svc::ServiceRun run(scm, [&](app::ServiceControl& control) {
      if (!c.waitsForStop) return c.exit;
      control.ReportRunning();
      control.AwaitStop();
      control.ReportStopping();
      return c.exit;
    });
    std::thread service([&] { EXPECT_EQ(scm.RunDispatcher("HushwayService", run), 0u); });
    if (c.waitsForStop) scm.SendControl(svc::kControlShutdown, "RUNNING");
    service.join();
    EXPECT_EQ(scm.statuses, c.want);
  }
}

TEST_F(ServiceSystemTest, OutsideTheManagerRunFailsWithTheDispatchersError) {
  scm_->dispatcherError = kNotConnected;
  EXPECT_EQ(Role("--service", 1), WindowsError(kNotConnected).text() + "\n");
  EXPECT_EQ(scm_->statuses, Lines{});
}

TEST_F(ServiceSystemTest, TheEndpointIsThePipeWithItsDescriptor) {
  EXPECT_EQ(system_->EndpointName(), R"(\\.\pipe\CorvaneHushway)");
  ASSERT_TRUE(system_->PrepareEndpoint().has_value());
  // Interactive users read and write data; creating an instance (4) is not theirs.
  EXPECT_EQ(scm_->Take(), Lines{"sddl O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)"});
  EXPECT_FALSE(system_->Listen().has_value());
  EXPECT_EQ(listened_,
            Lines{R"(\\.\pipe\CorvaneHushway O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU))"});

  scm_->failing["sddl"] = 1337;  // ERROR_INVALID_SID
  const auto st = system_->PrepareEndpoint();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), WindowsError(1337).text());
}

TEST_F(ServiceSystemTest, TheLogLivesUnderProgramData) {
  EXPECT_EQ(ServiceLogPath(""), R"(C:\ProgramData\CorvaneHushway\logs\service.log)");
  EXPECT_EQ(ServiceLogPath(R"(D:\Data)"), R"(D:\Data\CorvaneHushway\logs\service.log)");
  EXPECT_EQ(ServiceLogPath(R"(D:\Data\)"), R"(D:\Data\CorvaneHushway\logs\service.log)");
  EXPECT_EQ(system_->LogPath().string(), R"(C:\ProgramData\CorvaneHushway\logs\service.log)");
}

TEST_F(ServiceSystemTest, OnlyTheInstalledExecutableMayDriveTheServiceAndItsUserIsKnown) {
  struct Case {
    const char* name;
    const char* failing;
    std::string image;
    std::string user;
    bool elevated;
    std::string want;  // the peer as "user admin", or the refusal
  };
  const std::string denied = WindowsError(kAccessDenied).text();
  const std::string ann = "S-1-5-21-1004336348-1177238915-682003330-1001";
  const Case cases[] = {
      {"the same file", "", kExe, ann, false, ann + " ordinary"},
      {"the same file in other letter case", "", R"(c:\PROGRAM FILES\hushway\HUSHWAY.EXE)", ann,
       false, ann + " ordinary"},
      {"the same file by a path to clean", "", R"(C:\Program Files\\Hushway\.\bin\..\hushway.exe)",
       ann, false, ann + " ordinary"},
      {"an elevated administrator", "", kExe, ann, true, ann + " admin"},
      {"LocalSystem", "", kExe, "S-1-5-18", false, "S-1-5-18 admin"},
      {"a copy in another folder", "", R"(C:\Users\eve\Downloads\hushway.exe)", ann, false,
       R"(client C:\Users\eve\Downloads\hushway.exe is not C:\Program Files\Hushway\hushway.exe)"},
      {"a cleaned path in the refusal", "", R"(C:\Users\eve\..\eve\.\hushway.exe)", ann, false,
       R"(client C:\Users\eve\hushway.exe is not C:\Program Files\Hushway\hushway.exe)"},
      {"no client pid", "pid", kExe, ann, false, "client pid: " + denied},
      {"the client cannot be opened", "open", kExe, ann, false, "open client 4242: " + denied},
      {"no client image", "image", kExe, ann, false, "client image: " + denied},
      {"no client token", "token", kExe, ann, false, "client user: " + denied},
      {"no client user", "user", kExe, ann, false, "client user: " + denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clients_->failing = c.failing;
    clients_->image = c.image;
    clients_->user = c.user;
    clients_->elevated = c.elevated;
    FakePipeConn conn;
    const auto peer = system_->AuthorizeClient(conn);
    EXPECT_EQ(peer ? peer->user + (peer->admin ? " admin" : " ordinary") : peer.error().text(),
              c.want);
    EXPECT_EQ(clients_->handles, 0) << "a handle left open";
  }

  auto [a, b] = net::Pipe(16);
  const auto notPipe = system_->AuthorizeClient(*a);
  ASSERT_FALSE(notPipe.has_value());
  EXPECT_EQ(notPipe.error().text(), "not a pipe");

  // Without its own path the service refuses with that error, unchanged.
  clients_->failing.clear();
  identity_.failPath = true;
  FakePipeConn conn;
  const auto noPath = system_->AuthorizeClient(conn);
  ASSERT_FALSE(noPath.has_value());
  EXPECT_EQ(noPath.error().text(), "GetModuleFileNameW: The handle is invalid.");
}

// A pipe of the service's name whose server is not the service: an instance someone else
// made, or the pipe of a program that runs as another user or from another file.
TEST_F(ServiceSystemTest, TheClientUsesThePipeOnlyWhenItsServerIsTheService) {
  struct Case {
    const char* name;
    const char* failing;
    std::string image;
    std::string user;
    std::string want;  // empty: used
  };
  const std::string denied = WindowsError(kAccessDenied).text();
  const std::string pipe = R"(dial \\.\pipe\CorvaneHushway: )";
  const Case cases[] = {
      {"the service", "", kExe, "S-1-5-18", ""},
      {"the service by a path to clean", "", R"(c:\program files\Hushway\.\HUSHWAY.exe)",
       "S-1-5-18", ""},
      {"a user's server", "", kExe, "S-1-5-21-1004336348-1177238915-682003330-1001",
       pipe + "the pipe's server runs as S-1-5-21-1004336348-1177238915-682003330-1001, not "
              "LocalSystem"},
      {"another program as LocalSystem", "", R"(C:\Windows\System32\other.exe)", "S-1-5-18",
       pipe + R"(the pipe's server is C:\Windows\System32\other.exe, not C:\Program Files\Hushway\hushway.exe)"},
      {"no server pid", "pid", kExe, "S-1-5-18", pipe + "server pid: " + denied},
      {"the server cannot be opened", "open", kExe, "S-1-5-18", pipe + "open server 4242: " + denied},
      {"no server token", "token", kExe, "S-1-5-18", pipe + "server user: " + denied},
      {"no server user", "user", kExe, "S-1-5-18", pipe + "server user: " + denied},
      {"no server image", "image", kExe, "S-1-5-18", pipe + "server image: " + denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clients_->failing = c.failing;
    clients_->image = c.image;
    clients_->user = c.user;
    const auto st = CheckPipeServer(ScriptedClients::kHandle, kPipeName, *clients_, identity_);
    EXPECT_EQ(st ? "" : st.error().text(), c.want);
    EXPECT_EQ(clients_->handles, 0) << "a handle left open";
  }
}

// An ordinary user's program can open the service's process and token only as far as the
// service allowed interactive users to: the service does so before it serves, and the check
// asks for exactly that.
TEST_F(ServiceSystemTest, BeforeServingTheServiceLetsInteractiveUsersMakeTheServerCheck) {
  ASSERT_TRUE(system_->PrepareEndpoint().has_value());
  EXPECT_EQ(ownObjects_->calls, (Lines{"process 0x1000 to S-1-5-4", "token 0x8 to S-1-5-4"}));
  scm_->Take();

  clients_->image = kExe;
  clients_->user = "S-1-5-18";
  ASSERT_TRUE(CheckPipeServer(ScriptedClients::kHandle, kPipeName, *clients_, identity_));
  EXPECT_EQ(clients_->asked, (Lines{"process 0x1000", "token 0x8"}));

  // An entry the service could not add leaves the administrators, who may open both anyway,
  // their service; the refusal is logged and the endpoint made all the same.
  for (const char* refusing : {"process", "token"}) {
    SCOPED_TRACE(refusing);
    ownObjects_->calls.clear();
    ownObjects_->failing = refusing;
    testing::LogCapture log;
    ASSERT_TRUE(system_->PrepareEndpoint().has_value());
    EXPECT_EQ(scm_->Take(), Lines{"sddl O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)"});
    EXPECT_NE(log.Text().find(fmt::format("service: let users check the service: the service's {}: {}",
                                          refusing, WindowsError(kAccessDenied).text())),
              std::string::npos)
        << log.Text();
  }
}

TEST(CleanWindowsPath, CleansLexically) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\Program Files\Hushway\hushway.exe)", R"(C:\Program Files\Hushway\hushway.exe)"},
      {R"(C:\a\\b\\\c)", R"(C:\a\b\c)"},
      {R"(C:/a/b/../c)", R"(C:\a\c)"},
      {R"(C:\a\.\b\.)", R"(C:\a\b)"},
      {R"(C:\a\b\)", R"(C:\a\b)"},
      {R"(C:\..\..\a)", R"(C:\a)"},
      {R"(C:\)", R"(C:\)"},
      {R"(a\..\..\b)", R"(..\b)"},
      {R"(a\..)", "."},
      {"", "."},
      {R"(\\server\share\dir\..\x.exe)", R"(\\server\share\x.exe)"},
      {R"(\\server\share\..\x.exe)", R"(\\server\share\x.exe)"},
      {R"(\\?\C:\a\.\b.exe)", R"(\\?\C:\a\b.exe)"},
      {R"(\a\..\b)", R"(\b)"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanWindowsPath(in), want) << in;
  }
}

}  // namespace
}  // namespace hushway::platform::windows
