// The named pipe and the service link on the real Windows API (under Wine on the build
// machine): the control channel over the pipe, deadlines and Close, the pipe's flags and
// descriptor, the owner check of the dial and the client check.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/windows/named_pipe.h"
#include "platform/windows/pipe_client_check.h"
#include "platform/windows/platform.h"
#include "platform/windows/scm_api.h"
#include "platform/windows/service_install.h"
#include "platform/windows/service_link.h"
#include "platform/windows/testdata/recording_fwp.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_error.h"
#include "platform/windows/windows_service.h"
#include "tests/support/control_service.h"
#include "tests/support/fake_clock.h"
#include "tunnelrpc/client.h"

namespace hushway::platform::windows {
namespace {

using namespace std::chrono_literals;
using PipeService = testing::ControlService<net::Listener>;

// Wine keeps neither PIPE_REJECT_REMOTE_CLIENTS nor FILE_FLAG_FIRST_PIPE_INSTANCE (it has no
// remote clients to reject); the checks of those two run on Windows only.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string UniquePipeName() {
  static std::atomic<int> next{0};
  return fmt::format(R"(\\.\pipe\hushway-test-{}-{})", GetCurrentProcessId(), next++);
}

std::vector<std::uint8_t> Descriptor(std::string_view sddl) {
  std::vector<std::uint8_t> sd;
  EXPECT_EQ(svc::SystemScm()->DescriptorFromSddl(std::string(sddl), &sd), 0u);
  return sd;
}

std::unique_ptr<net::Listener> Listen(const std::string& name,
                                      const std::vector<std::uint8_t>& sd = {}) {
  auto l = ListenPipe(name, sd);
  EXPECT_TRUE(l) << l.error().text();
  return l ? std::move(*l) : nullptr;
}

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A connected pair: the server's end from Accept, the client's from DialPipe.
struct Pair {
  std::unique_ptr<net::Listener> listener;
  std::unique_ptr<net::Conn> server, client;
};

Pair Connect(const std::vector<std::uint8_t>& sd = {}) {
  Pair p;
  const std::string name = UniquePipeName();
  p.listener = Listen(name, sd);
  if (!p.listener) return p;
  auto client = DialPipe(name, 2s);  // before Accept: the first instance is already there
  EXPECT_TRUE(client) << client.error().text();
  auto server = p.listener->Accept();
  EXPECT_TRUE(server) << server.error().text();
  if (client && server) {
    p.client = std::move(*client);
    p.server = std::move(*server);
  }
  return p;
}

std::string ReadSome(net::Conn& c) {
  std::uint8_t buf[64];
  auto n = c.Read(buf);
  if (!n) return "error: " + n.error().text();
  return std::string(reinterpret_cast<char*>(buf), *n);
}

// Writes `text` on `from` while `to` reads it: with the default buffer size a write may wait
// for its reader (Wine's pipes always do). What `to` read.
std::string Pass(net::Conn& from, net::Conn& to, const std::string& text) {
  auto written = std::async(std::launch::async, [&] { return net::WriteString(from, text); });
  std::string got = ReadSome(to);
  const auto st = written.get();
  if (!st) return "write error: " + st.error().text();
  return got;
}

TEST(NamedPipe, CarriesTheControlChannelBothWays) {
  const std::string name = UniquePipeName();
  auto listener = Listen(name);
  ASSERT_TRUE(listener);
  PipeService svc(std::move(listener), [](tunnelrpc::Server&, testing::FakeControl& e) {
    e.SetSwitchError("resolve gw9: no such host");
  });
  testing::FakeClock clock;
  auto client = tunnelrpc::Client::Dial([&] { return DialPipe(name, 2s); }, clock);
  ASSERT_TRUE(client) << client.error().text();
  tunnelrpc::Client& c = **client;
  c.SetAllowLAN(true);
  EXPECT_EQ(c.SwitchServer("gw9").error().text(), "resolve gw9: no such host");
  EXPECT_EQ(svc.engine.Calls(),
            (std::vector<std::string>{"SetAllowLAN(true)", "SwitchServer(gw9)"}));
  engine::Snapshot up;
  up.State = engine::kConnected;
  up.AssignedIP = "10.8.0.2";
  svc.engine.Publish(up);
  EXPECT_TRUE(Eventually([&] { return c.Snapshot() == up; }));
}

TEST(NamedPipe, ARefusedClientSeesThePipeCloseAtOnce) {
  const std::string name = UniquePipeName();
  auto listener = Listen(name);
  ASSERT_TRUE(listener);
  PipeService svc(std::move(listener), [](tunnelrpc::Server& s, testing::FakeControl&) {
    s.Authorize = [](net::Conn&) -> core::Result<tunnelrpc::Peer> {
      return core::Fail("client X is not Y");
    };
  });
  testing::FakeClock clock;
  auto client = tunnelrpc::Client::Dial([&] { return DialPipe(name, 2s); }, clock);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Is(core::ErrorKind::kServiceRefused)) << client.error().text();
}

TEST(NamedPipe, DeadlinesAndCloseEndBlockedCalls) {
  Pair p = Connect();
  ASSERT_TRUE(p.server && p.client);
  EXPECT_EQ(Pass(*p.client, *p.server, "hello\n"), "hello\n");

  // A deadline that has passed fails at once; one set while the read is blocked ends it.
  p.server->SetReadDeadline(net::After(-1s));
  std::uint8_t buf[8];
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::kTimeout);
  p.server->SetReadDeadline(net::kNoDeadline);
  auto blocked = std::async(std::launch::async, [&] { return p.server->Read(buf); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  p.server->SetReadDeadline(net::After(10ms));
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::kTimeout);

  // The pipe is still usable after a timed-out read.
  p.server->SetReadDeadline(net::kNoDeadline);
  EXPECT_EQ(Pass(*p.client, *p.server, "again"), "again");

  // Close from another thread ends a blocked read; the peer sees the end of the stream.
  blocked = std::async(std::launch::async, [&] { return p.server->Read(buf); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  p.server->Close();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::kClosed);
  r = p.client->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::kEndOfStream);
  EXPECT_EQ(p.server->Write(std::span<const std::uint8_t>(buf, 1)).error().kind(),
            core::ErrorKind::kClosed);
  p.server->Close();  // again: nothing happens
}

TEST(NamedPipe, AWriteToAFullPipeEndsAtItsDeadline) {
  Pair p = Connect();
  ASSERT_TRUE(p.server && p.client);
  p.server->SetWriteDeadline(net::After(200ms));
  const std::vector<std::uint8_t> big(4 << 20, 'x');  // far beyond the pipe's buffer
  const auto st = p.server->Write(big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), core::ErrorKind::kTimeout);
}

TEST(NamedPipe, AcceptTakesClientsOneAfterAnotherAndCloseEndsIt) {
  const std::string name = UniquePipeName();
  auto listener = Listen(name);
  ASSERT_TRUE(listener);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto client = DialPipe(name, 2s);
    ASSERT_TRUE(client) << client.error().text();
    auto server = listener->Accept();
    ASSERT_TRUE(server) << server.error().text();
    EXPECT_EQ(Pass(**client, **server, fmt::format("client {}", i)), fmt::format("client {}", i));
  }
  auto blocked = std::async(std::launch::async, [&] { return listener->Accept(); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  listener->Close();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  auto accepted = blocked.get();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind(), core::ErrorKind::kClosed);
  // The name is free again once the listener is closed.
  EXPECT_FALSE(DialPipe(name, 50ms));
  EXPECT_TRUE(Listen(name));
}

TEST(NamedPipe, TheNameBelongsToTheFirstListener) {
  if (UnderWine()) GTEST_SKIP() << "Wine lets a second server take the name";
  const std::string name = UniquePipeName();
  auto first = Listen(name);
  ASSERT_TRUE(first);
  const auto second = ListenPipe(name, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), WindowsError(ERROR_ACCESS_DENIED).text());
}

TEST(NamedPipe, DialWaitsForThePipeToAppearAndGivesUpAtItsTimeout) {
  const std::string name = UniquePipeName();
  std::unique_ptr<net::Listener> later;
  std::thread maker([&] {
    std::this_thread::sleep_for(200ms);
    later = Listen(name);
  });
  auto client = DialPipe(name, 5s);
  maker.join();
  EXPECT_TRUE(client) << client.error().text();

  const auto start = std::chrono::steady_clock::now();
  const auto none = DialPipe(UniquePipeName(), 300ms);
  ASSERT_FALSE(none);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(none.error().text().starts_with(R"(dial \\.\pipe\hushway-test-)"))
      << none.error().text();
}

// Owner, protection and the DACL's entries with their rights mapped as for a file (the
// system may keep GENERIC_ALL as given or as the file rights it stands for).
std::string Summary(PSECURITY_DESCRIPTOR sd) {
  const auto sidText = [](PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return std::string("?");
    std::string out = Narrow(text);
    LocalFree(text);
    if (out == "S-1-5-18") return std::string("SY");
    if (out == "S-1-5-32-544") return std::string("BA");
    if (out == "S-1-5-4") return std::string("IU");
    return out;
  };
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
      !GetSecurityDescriptorControl(sd, &control, &revision)) {
    return "unreadable";
  }
  std::string out = "owner " + (owner != nullptr ? sidText(owner) : std::string("none"));
  if (control & SE_DACL_PROTECTED) out += ", protected";
  GENERIC_MAPPING files = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                           FILE_ALL_ACCESS};
  for (DWORD i = 0; present && dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return out + ", unreadable entry";
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out += ", other entry";
      continue;
    }
    DWORD mask = allowed->Mask;
    MapGenericMask(&mask, &files);
    out += fmt::format(", allow {:#x} {}", mask, sidText(&allowed->SidStart));
  }
  return out;
}

// What the pipe was made with, read back from the server's end.
TEST(NamedPipe, RejectsRemoteClientsAndCarriesTheServiceDescriptor) {
  Pair p = Connect(Descriptor(kPipeSddl));
  ASSERT_TRUE(p.server && p.client);
  HANDLE h = dynamic_cast<PipeEndpoint&>(*p.server).PipeHandle();
  DWORD flags = 0;
  ASSERT_TRUE(GetNamedPipeInfo(h, &flags, nullptr, nullptr, nullptr));
  EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u) << "byte mode";
  EXPECT_NE(flags & PIPE_SERVER_END, 0u);
  if (!UnderWine()) {
    EXPECT_NE(flags & PIPE_REJECT_REMOTE_CLIENTS, 0u) << "flags " << flags;
  }

  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(
      GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, nullptr, nullptr, &sd),
      static_cast<DWORD>(ERROR_SUCCESS));
  const std::string got = Summary(sd);
  LocalFree(sd);
  // Interactive users read and write data (FILE_GENERIC_READ | FILE_GENERIC_WRITE) but may not
  // make instances of the pipe (FILE_CREATE_PIPE_INSTANCE, 4).
  EXPECT_EQ(got, "owner SY, protected, allow 0x1f01ff SY, allow 0x1f01ff BA, allow 0x12019b IU");
}

// The impersonation level a pipe server gets from a client that has connected and sends one
// byte with `send` (impersonation needs a message read first); 0 when it cannot impersonate.
int ImpersonationLevel(net::Listener& listener, const std::function<bool()>& send) {
  auto sent = std::async(std::launch::async, send);
  auto server = listener.Accept();
  const bool read = server && ReadSome(**server) == "x";
  if (!sent.get() || !read) return 0;
  HANDLE h = dynamic_cast<PipeEndpoint&>(**server).PipeHandle();
  if (!ImpersonateNamedPipeClient(h)) return 0;
  HANDLE token = nullptr;
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  RevertToSelf();
  if (!opened) return 0;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  DWORD size = 0;
  const BOOL got = GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size);
  CloseHandle(token);
  return got ? static_cast<int>(level) : 0;
}

// The client's end lets the server identify it and no more: a server that impersonates it gets
// a token of the identification level, with which it cannot act as the client.
TEST(NamedPipe, TheServerMayIdentifyTheClientButNotActAsIt) {
  const std::string name = UniquePipeName();
  auto listener = Listen(name);
  ASSERT_TRUE(listener);
  // Whether this system keeps the level a client asks for at all.
  const HANDLE asked = CreateFileW(Widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                   nullptr);
  ASSERT_NE(asked, INVALID_HANDLE_VALUE) << GetLastError();
  const int kept = ImpersonationLevel(*listener, [asked] {
    DWORD n = 0;
    return WriteFile(asked, "x", 1, &n, nullptr) && n == 1;
  });
  CloseHandle(asked);
  if (kept != SecurityIdentification) {
    GTEST_SKIP() << "this system gives a pipe server the level " << kept
                 << " whatever level the client asks for";
  }
  auto client = DialPipe(name, 2s);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(ImpersonationLevel(*listener, [&] { return net::WriteString(**client, "x").has_value(); }),
            SecurityIdentification);
}

TEST(ServiceLink, OnlyAPipeOwnedByLocalSystemAndServedByItIsUsed) {
  // Anyone can make a pipe of the service's name while the service is not running.
  const std::string squatted = UniquePipeName();
  auto other = Listen(squatted);
  ASSERT_TRUE(other);
  // The refused dial leaves no handle open.
  DWORD before = 0, after = 0;
  GetProcessHandleCount(GetCurrentProcess(), &before);
  const auto refused = DialServicePipe(squatted);
  GetProcessHandleCount(GetCurrentProcess(), &after);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("dial {}: the pipe's owner is not LocalSystem", squatted));
  EXPECT_EQ(after, before);

  // The service's descriptor on a pipe this test serves: the owner passes, the server does
  // not, since this test does not run as LocalSystem.
  const std::string service = UniquePipeName();
  auto owned = Listen(service, Descriptor(kPipeSddl));
  ASSERT_TRUE(owned);
  std::string self;
  {
    auto clients = SystemPipeClients();
    void* process = nullptr;
    void* token = nullptr;
    ASSERT_EQ(clients->OpenProcess(GetCurrentProcessId(), kProcessQueryLimitedInformation, &process),
              0u);
    ASSERT_EQ(clients->OpenToken(process, kTokenQuery, &token), 0u);
    ASSERT_EQ(clients->TokenUser(token, &self), 0u);
    clients->Close(token);
    clients->Close(process);
  }
  ASSERT_TRUE(self.starts_with("S-1-5-")) << self;
  ASSERT_NE(self, kLocalSystemSid) << "this test runs as LocalSystem";
  GetProcessHandleCount(GetCurrentProcess(), &before);
  const auto dialled = DialServicePipe(service);
  GetProcessHandleCount(GetCurrentProcess(), &after);
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().text(),
            fmt::format("dial {}: the pipe's server runs as {}, not LocalSystem", service, self));
  EXPECT_EQ(after, before);
}

// The server-end check on the real calls, with this test as the pipe's server: its process
// and image are found, and only the user decides.
TEST(ServiceLink, TheServerEndCheckFindsTheServersProcessUserAndImage) {
  Pair p = Connect();
  ASSERT_TRUE(p.server && p.client);
  HANDLE client = dynamic_cast<PipeEndpoint&>(*p.client).PipeHandle();
  auto clients = SystemPipeClients();
  std::uint32_t pid = 0;
  ASSERT_EQ(clients->ServerProcessId(client, &pid), 0u);
  EXPECT_EQ(pid, GetCurrentProcessId());
  // A fake user layer that says LocalSystem: the rest of the check runs on the real calls.
  struct SystemUser : PipeClientApi {
    explicit SystemUser(std::shared_ptr<PipeClientApi> real) : real(std::move(real)) {}
    std::uint32_t ClientProcessId(void* h, std::uint32_t* id) override {
      return real->ClientProcessId(h, id);
    }
    std::uint32_t ServerProcessId(void* h, std::uint32_t* id) override {
      return real->ServerProcessId(h, id);
    }
    std::uint32_t OpenProcess(std::uint32_t id, std::uint32_t access, void** out) override {
      return real->OpenProcess(id, access, out);
    }
    std::uint32_t ImagePath(void* process, std::string* path) override {
      return real->ImagePath(process, path);
    }
    std::uint32_t OpenToken(void* process, std::uint32_t access, void** out) override {
      return real->OpenToken(process, access, out);
    }
    std::uint32_t TokenUser(void*, std::string* sid) override {
      *sid = std::string(kLocalSystemSid);
      return 0;
    }
    std::uint32_t TokenIsAdmin(void*, bool* admin) override {
      *admin = true;
      return 0;
    }
    void Close(void* handle) override { real->Close(handle); }
    bool SamePathText(std::string_view a, std::string_view b) override {
      return real->SamePathText(a, b);
    }
    std::shared_ptr<PipeClientApi> real;
  } asSystem(clients);
  EXPECT_TRUE(CheckPipeServer(client, "test", asSystem, wfp::SystemIdentity()).has_value());
  wfp::testing::FakeIdentity installed;  // says it is C:\Program Files\Hushway\hushway.exe
  const auto st = CheckPipeServer(client, "test", asSystem, installed);
  ASSERT_FALSE(st);
  auto selfPath = wfp::SystemIdentity().ExecutablePath();
  ASSERT_TRUE(selfPath);
  EXPECT_EQ(st.error().text(),
            fmt::format(R"(dial test: the pipe's server is {}, not C:\Program Files\Hushway\hushway.exe)",
                        CleanWindowsPath(*selfPath)));
}

TEST(ServiceLink, TheClientCheckAcceptsThisExecutableOnlyAndClosesWhatItOpens) {
  Pair p = Connect();
  ASSERT_TRUE(p.server && p.client);
  auto clients = SystemPipeClients();
  // The client is this very process, and its user is known.
  const auto peer = AuthorizePipeClient(*p.server, *clients, wfp::SystemIdentity());
  ASSERT_TRUE(peer.has_value()) << peer.error().text();
  EXPECT_TRUE(peer->user.starts_with("S-1-5-")) << peer->user;

  wfp::testing::FakeIdentity installed;  // says it is C:\Program Files\Hushway\hushway.exe
  const auto st = AuthorizePipeClient(*p.server, *clients, installed);
  ASSERT_FALSE(st);
  auto self = wfp::SystemIdentity().ExecutablePath();
  ASSERT_TRUE(self);
  EXPECT_EQ(st.error().text(),
            fmt::format(R"(client {} is not C:\Program Files\Hushway\hushway.exe)",
                        CleanWindowsPath(*self)));

  // The handle count of the process does not grow with each check.
  DWORD before = 0, after = 0;
  GetProcessHandleCount(GetCurrentProcess(), &before);
  for (int i = 0; i < 20; ++i) (void)AuthorizePipeClient(*p.server, *clients, installed);
  GetProcessHandleCount(GetCurrentProcess(), &after);
  EXPECT_EQ(after, before);
}

TEST(ServiceLink, PathsThatDifferOnlyInLetterCaseAreTheSame) {
  auto clients = SystemPipeClients();
  EXPECT_TRUE(clients->SamePathText("C:\\Program Files\\H\xc3\x84user\\a.exe",    // Ä
                                    "c:\\PROGRAM FILES\\h\xc3\xa4USER\\A.EXE"));  // ä
  EXPECT_FALSE(clients->SamePathText(R"(C:\a\b.exe)", R"(C:\a\c.exe)"));
  EXPECT_FALSE(clients->SamePathText(R"(C:\a\b.exe)", R"(C:\a\b.exe.bak)"));
}

TEST(ServiceSystem, OutsideTheServiceManagerTheDispatcherFails) {
  auto system = NewServiceSystem();
  bool ran = false;
  const auto run = system->Run([&](app::ServiceControl&) {
    ran = true;
    return app::ServiceExit{};
  });
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), WindowsError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).text());
  EXPECT_FALSE(ran);
  EXPECT_EQ(system->LogPath().wstring(), LR"(C:\ProgramData\CorvaneHushway\logs\service.log)");
}

TEST(ServiceSystem, AServiceThatIsNotInstalledIsNotStarted) {
  EXPECT_FALSE(svc::StartServiceAsUser(*svc::SystemScm()));
  // Nothing installed: removing succeeds.
  EXPECT_TRUE(svc::UninstallService(*svc::SystemScm()).has_value());
}

}  // namespace
}  // namespace hushway::platform::windows
