#include "platform/linux/desktop/secret_service_sealer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/data_folder.h"
#include "app/secret_store.h"
#include "tests/support/keyring_session.h"
#include "tests/support/fake_desktop_services.h"
#include "tests/support/private_bus.h"

namespace hushway::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SealWithKey, OpensOnlyWhatThisKeySealedUntouched) {
  SealingKey key{};
  key.fill(7);
  SealingKey other{};
  other.fill(8);
  for (const std::string plain : {"", "x", "a longer secret \xc3\xa9 with bytes"}) {
    SCOPED_TRACE(plain);
    auto sealed = sealWithKey(key, Bytes(plain));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), 1 + 12 + plain.size() + 16);
    auto opened = openWithKey(key, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, Bytes(plain));
    EXPECT_FALSE(openWithKey(other, *sealed).has_value());
    // Any changed byte, a cut blob or another version is refused.
    for (std::size_t i = 0; i < sealed->size(); ++i) {
      auto bent = *sealed;
      bent[i] ^= 0x01;
      EXPECT_FALSE(openWithKey(key, bent).has_value()) << "byte " << i;
    }
    auto cut = *sealed;
    cut.pop_back();
    EXPECT_FALSE(openWithKey(key, cut).has_value());
  }
  EXPECT_FALSE(openWithKey(key, {}).has_value());
  // Two seals of the same text differ (fresh nonce).
  EXPECT_NE(*sealWithKey(key, Bytes("same")), *sealWithKey(key, Bytes("same")));
}

// libsecret keeps one session-bus connection per process, so every scenario runs in a child
// process of its own with DBUS_SESSION_BUS_ADDRESS set to `bus`; it answers with a line of
// text that the test then checks.
std::string InChild(const std::string& bus, const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "(no pipe)";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    const std::string answer = body();
    (void)!::write(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answer += " (child died)";
  return answer;
}

class SecretServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("hw-sss-" + std::to_string(std::random_device()()));
  }
  void TearDown() override { fs::remove_all(folder_); }
  app::SecretStore Store() { return app::SecretStore(newPlatformSealer(), folder_); }
  std::string File() { return app::ReadWholeFile(folder_ / "secrets.json").value_or("(none)"); }

  fs::path folder_;
};

TEST_F(SecretServiceStore, RoundTripsThroughARealKeyring) {
  testing::KeyringSession keyring;
  ASSERT_TRUE(keyring.ok()) << "gnome-keyring did not come up on the private bus";
  EXPECT_EQ(InChild(keyring.address(), [&] {
              auto store = Store();
              const bool saved = store.SaveSecret("pass", "hunter2") && store.SaveSecret("token", "t");
              return fmt::format("saved={} pass={} token={} nothing={}", saved,
                                 store.LoadSecret("pass"), store.LoadSecret("token"),
                                 store.LoadSecret("nothing"));
            }),
            "saved=true pass=hunter2 token=t nothing=");
  const std::string file = File();
  EXPECT_EQ(file.find("hunter2"), std::string::npos);
  EXPECT_NE(file.find("\"pass\""), std::string::npos);
  // Another process of the same user opens it, also after a delete of one name.
  EXPECT_EQ(InChild(keyring.address(), [&] {
              auto store = Store();
              const bool deleted = store.SaveSecret("token", "");
              return fmt::format("deleted={} pass={} token={}", deleted, store.LoadSecret("pass"),
                                 store.LoadSecret("token"));
            }),
            "deleted=true pass=hunter2 token=");
}

TEST_F(SecretServiceStore, ABlobFromAnotherKeyringDoesNotOpen) {
  {
    testing::KeyringSession first("keyring-a");
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(InChild(first.address(), [&] { return fmt::format("{}", Store().SaveSecret("pass", "x")); }),
              "true");
  }
  const std::string sealedByFirst = File();
  testing::KeyringSession second("keyring-b");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(InChild(second.address(), [&] {
              auto store = Store();
              const std::string before = store.LoadSecret("pass");  // no key here yet
              const bool saved = store.SaveSecret("token", "y");    // makes this keyring's key
              return fmt::format("pass={} saved={} token={} pass={}", before, saved,
                                 store.LoadSecret("token"), store.LoadSecret("pass"));
            }),
            "pass= saved=true token=y pass=");
  EXPECT_NE(File().find("\"pass\""), std::string::npos);  // kept until overwritten or cleared
}

TEST_F(SecretServiceStore, FailsClosedWithoutASecretService) {
  testing::PrivateBus empty("no-keyring");
  ASSERT_TRUE(empty.ok());
  for (const std::string& bus : {empty.address(), std::string("unix:path=/nonexistent/bus")}) {
    SCOPED_TRACE(bus);
    EXPECT_EQ(InChild(bus, [&] {
                auto store = Store();
                return fmt::format("saved={} pass={}", store.SaveSecret("pass", "hunter2"),
                                   store.LoadSecret("pass"));
              }),
              "saved=false pass=");
    EXPECT_FALSE(fs::exists(folder_ / "secrets.json"));
    EXPECT_FALSE(fs::exists(folder_ / "secrets.json.tmp"));
  }
}

// A locked keyring is not an empty one: with the key's keyring locked (the screen locked, say)
// and new items going to another, open one, a save fails and nothing is stored, instead of a
// second key beside the locked one that would leave everything sealed before unreadable.
TEST_F(SecretServiceStore, ALockedKeyringIsNeverTakenForNoKeyYet) {
  testing::KeyringSession keyring("keyring-locked");
  ASSERT_TRUE(keyring.ok()) << "gnome-keyring did not come up on the private bus";
  ASSERT_EQ(InChild(keyring.address(), [&] { return fmt::format("{}", Store().SaveSecret("pass", "x")); }),
            "true");
  ASSERT_EQ(keyring.Items("purpose", "secrets.json"), 1);
  ASSERT_TRUE(keyring.LockLogin());
  ASSERT_TRUE(keyring.DefaultToSessionKeyring());
  EXPECT_EQ(InChild(keyring.address(), [&] {
              auto store = Store();
              return fmt::format("saved={} pass={}", store.SaveSecret("token", "t"),
                                 store.LoadSecret("pass"));
            }),
            "saved=false pass=");
  EXPECT_EQ(keyring.Items("purpose", "secrets.json"), 1) << "a second key was stored";
}

// A Secret Service that takes calls and never answers costs each operation a few seconds, not
// the D-Bus time-out of every call it makes (a save used to take 50 s, a sign-in's restore
// 100 s).
TEST_F(SecretServiceStore, AServiceThatNeverAnswersIsGivenUpOnSoon) {
  testing::PrivateBus bus("mute-keyring");
  ASSERT_TRUE(bus.ok());
  testing::SilentService mute(bus.address(), "org.freedesktop.secrets");
  ASSERT_TRUE(mute.ok());
  EXPECT_EQ(InChild(bus.address(), [&] {
              auto store = Store();
              const auto start = std::chrono::steady_clock::now();
              const bool saved = store.SaveSecret("pass", "hunter2");
              const auto saving = std::chrono::steady_clock::now() - start;
              const std::string pass = store.LoadSecret("pass");
              const std::string token = store.LoadSecret("token");
              const auto restoring = std::chrono::steady_clock::now() - start - saving;
              return fmt::format("saved={} pass={} token={} save within bound={} restore within "
                                 "bound={}",
                                 saved, pass, token, saving < kSecretServiceLimit + 1s,
                                 restoring < 2 * kSecretServiceLimit + 1s);
            }),
            "saved=false pass= token= save within bound=true restore within bound=true");
}

}  // namespace
}  // namespace hushway::platform
