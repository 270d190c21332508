/*
 * Drives SecretStore on real files in a temporary folder, with a predictable sealer instead of the
 * system's. Since its blobs can be worked out by hand, tests compare the exact text of the secrets
 * file as well as the loaded values. Stores made by the fixture share one folder, so a second
 * store, or one with another key, can read what the first wrote. They also share one failure flag.
 */
#include "app/secret_store.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/data_folder.h"
#include "core/json.h"

namespace hushway::app {
namespace {

namespace fs = std::filesystem;

// Seals by prefixing a key byte and flipping the bits under it: opens only under the same
// key, and the stored text never shows the secret. Counts seals; can be told to fail.
class TestSealer final : public Sealer {
 public:
  // A null `broken` means that sealing never fails. Otherwise only the address is kept, so the
  // flag must outlive the sealer.
  explicit TestSealer(std::uint8_t key, std::atomic<bool>* broken = nullptr)
      : key_(key), broken_(broken) {}

  core::Result<std::vector<std::uint8_t>> sealBytes(std::span<const std::uint8_t> plain) override {
    // Read at every call, so a test can switch failure on and off for a store it has already
    // built.
    if (broken_ != nullptr && *broken_) return core::Fail("no keyring");
    // Braces make one element holding the key; parentheses would make key_ elements of zero.
    std::vector<std::uint8_t> out{key_};
    for (auto b : plain) out.push_back(static_cast<std::uint8_t>(b ^ key_));
    return out;
  }
  core::Result<std::vector<std::uint8_t>> unsealBytes(std::span<const std::uint8_t> sealed) override {
    // The first byte tells keys apart: under key 0x5a a blob that starts with 0x07 is refused. The
    // empty check comes first because there would be no byte to read.
    if (sealed.empty() || sealed[0] != key_) return core::Fail("sealed for another key");
    std::vector<std::uint8_t> out;
    for (auto b : sealed.subspan(1)) out.push_back(static_cast<std::uint8_t>(b ^ key_));
    return out;
  }

 private:
  std::uint8_t key_;
  std::atomic<bool>* broken_;
};

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps runs apart. The folder is only named here, not created, so a store's
    // first save has to make it.
    folder_ = fs::temp_directory_path() /
              ("hw-secrets-" + std::to_string(std::random_device()())) / "CorvaneHushway";
  }
  // The parent is the randomly named folder, so removing it leaves nothing behind; a test that
  // never created it is fine too.
  void TearDown() override { fs::remove_all(folder_.parent_path()); }

  // The store holds a mutex and cannot be moved; returning it directly builds it in the caller's
  // variable.
  SecretStore Store(std::uint8_t key = 0x5a) {
    return SecretStore(std::make_unique<TestSealer>(key, &broken_), folder_);
  }
  fs::path File() const { return folder_ / "secrets.json"; }
  // An unreadable file gives "(missing)", so a comparison fails with a readable message.
  std::string FileText() const { return ReadWholeFile(File()).value_or("(missing)"); }
  void WriteFile(const std::string& text) {
    fs::create_directories(folder_);
    std::ofstream(File(), std::ios::binary) << text;
  }

  fs::path folder_;
  std::atomic<bool> broken_{false};
};

TEST_F(SecretStoreTest, RoundTripsAndKeepsOnlySealedBase64SortedByName) {
  SecretStore store = Store();
  // "token" is saved before "pass", yet the file below lists "pass" first: the order follows the
  // names, not the saves.
  EXPECT_TRUE(store.SaveSecret("token", "t0k"));
  EXPECT_TRUE(store.SaveSecret("pass", "x"));
  EXPECT_EQ(store.LoadSecret("pass"), "x");
  EXPECT_EQ(store.LoadSecret("token"), "t0k");
  EXPECT_EQ(store.LoadSecret("nothing"), "");
  // 0x5a then "x"^0x5a = 0x22 -> "WiI="; 0x5a, "t0k"^0x5a -> "Wi5qMQ==".
  EXPECT_EQ(FileText(), R"({"pass":"WiI=","token":"Wi5qMQ=="})");
  // The rename has moved the temporary file onto the real one, so its name must be gone.
  EXPECT_FALSE(fs::exists(folder_ / "secrets.json.tmp"));
  // A new object over the same folder reads what the first one wrote.
  EXPECT_EQ(Store().LoadSecret("token"), "t0k");
}

TEST_F(SecretStoreTest, EmptyValueDeletesOnlyThatName) {
  SecretStore store = Store();
  ASSERT_TRUE(store.SaveSecret("pass", "x"));
  ASSERT_TRUE(store.SaveSecret("token", "y"));
  EXPECT_TRUE(store.SaveSecret("pass", ""));
  EXPECT_EQ(store.LoadSecret("pass"), "");
  EXPECT_EQ(store.LoadSecret("token"), "y");
  // The name itself must leave the file, not stay with an empty value.
  EXPECT_EQ(FileText().find("pass"), std::string::npos);
}

TEST_F(SecretStoreTest, ClearDeletesTheFileAndTheNextSaveStartsAfresh) {
  SecretStore store = Store();
  ASSERT_TRUE(store.SaveSecret("pass", "x"));
  ASSERT_TRUE(store.SaveSecret("token", "y"));
  store.ClearSecrets();
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(store.LoadSecret("pass"), "");
  EXPECT_EQ(store.LoadSecret("token"), "");
  store.ClearSecrets();  // nothing to delete: no harm
  ASSERT_TRUE(store.SaveSecret("token", "z"));
  // "z"^0x5a = 0x20, and the bytes 0x5a 0x20 give "WiA=". The entries from before the clear have
  // not come back.
  EXPECT_EQ(FileText(), R"({"token":"WiA="})");
}

// The whole file is lost only when it is not a JSON object. Otherwise each entry stands alone:
// "!!notbase64" fails on its length of 11, "Wi=I" on its inner padding, "ByI=" on its first byte
// 0x07, and "token" still opens each time.
TEST_F(SecretStoreTest, DamagedFilesReadAsWhatCanBeDecoded) {
  struct Case {
    const char* name;
    std::string file;
    std::string pass;   // what LoadSecret("pass") gives
    std::string token;  // what LoadSecret("token") gives
    std::string after;  // the file after saving "new" = "n"
  } cases[] = {
      {"not json", "{\"pass\":", "", "", R"({"new":"WjQ="})"},
      {"not an object", "[\"WiI=\"]", "", "", R"({"new":"WjQ="})"},
      {"bad base64 in one entry", R"({"pass":"!!notbase64","token":"WiM="})", "", "y",
       R"({"new":"WjQ=","pass":"!!notbase64","token":"WiM="})"},
      {"padding inside", R"({"pass":"Wi=I","token":"WiM="})", "", "y",
       R"({"new":"WjQ=","pass":"Wi=I","token":"WiM="})"},
      {"a number entry is dropped", R"({"pass":7,"token":"WiM="})", "", "y",
       R"({"new":"WjQ=","token":"WiM="})"},
      {"sealed for another key", R"({"pass":"ByI=","token":"WiM="})", "", "y",
       R"({"new":"WjQ=","pass":"ByI=","token":"WiM="})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.file);
    SecretStore store = Store();
    EXPECT_EQ(store.LoadSecret("pass"), c.pass);
    EXPECT_EQ(store.LoadSecret("token"), c.token);
    EXPECT_TRUE(store.SaveSecret("new", "n"));
    // Entries that are strings survive a save even when they cannot be opened; the number entry
    // does not, since loading dropped it. "n"^0x5a = 0x34 gives "WjQ=".
    EXPECT_EQ(FileText(), c.after);
  }
}

TEST_F(SecretStoreTest, ABlobFromAnotherKeyDoesNotOpen) {
  // This store is a temporary, gone before the next one is built, so the second can know the blob
  // only from the file.
  ASSERT_TRUE(Store(0x11).SaveSecret("pass", "x"));
  SecretStore other = Store(0x22);
  EXPECT_EQ(other.LoadSecret("pass"), "");
  EXPECT_TRUE(fs::exists(File()));  // the entry stays until overwritten or cleared
  EXPECT_NE(FileText().find("pass"), std::string::npos);
}

TEST_F(SecretStoreTest, FailuresLeaveTheFileAsItWas) {
  SecretStore store = Store();
  ASSERT_TRUE(store.SaveSecret("pass", "x"));
  const std::string before = FileText();

  broken_ = true;  // sealing fails
  // Tries both an existing name and a new one, since neither may change the file.
  EXPECT_FALSE(store.SaveSecret("pass", "other"));
  EXPECT_FALSE(store.SaveSecret("token", "y"));
  EXPECT_EQ(FileText(), before);
  broken_ = false;

  // The temporary file cannot be made: the save fails and the old file stays.
  fs::create_directories(folder_ / "secrets.json.tmp" / "blocker");
  // A directory with something in it now has the temporary file's name, so it can neither be
  // opened for writing nor removed like an empty one.
  EXPECT_FALSE(store.SaveSecret("token", "y"));
  EXPECT_EQ(FileText(), before);
  // Loading never touches the temporary file, so the blocked name does not matter here.
  EXPECT_EQ(store.LoadSecret("pass"), "x");
}

TEST_F(SecretStoreTest, FailsClosedWithNothingWrittenWhenSealingIsImpossible) {
  broken_ = true;
  SecretStore store = Store();
  // No earlier save has made a file here, so a refused seal must leave neither the real file nor a
  // temporary one.
  EXPECT_FALSE(store.SaveSecret("pass", "hunter2"));
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_FALSE(fs::exists(folder_ / "secrets.json.tmp"));
}

TEST_F(SecretStoreTest, ConcurrentSavesLoseNothing) {
  SecretStore store = Store();
  // Each save reads the file, adds one name and writes everything back. Without the lock, two
  // overlapping saves could start from the same map and the later would drop the other's name.
  // Eight threads with ten names each must leave 80 entries.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  {
    // The inner block ends the life of the threads, and a jthread joins when destroyed, so the
    // check below starts after the last save.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while threads are already running.
      threads.emplace_back([&store, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string name = "s" + std::to_string(t) + "-" + std::to_string(i);
          EXPECT_TRUE(store.SaveSecret(name, "v" + name));
          (void)store.LoadSecret(name);
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string name = "s" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(store.LoadSecret(name), "v" + name);
    }
  }
}

TEST_F(SecretStoreTest, IdentityKeysAreKeptAcrossRunsAndRenewedWhenIncomplete) {
  // The comparisons rely on STRAPKeys giving the store the same pair as it gives here.
  const engine::StrapKeyPair engineKeys = engine::STRAPKeys();
  const fs::path file = folder_ / "strap.json";
  const std::string engineDoc = core::json::Dump(core::json::OrderedJson{
      {"Pub", engineKeys.pubkey}, {"DH", engineKeys.dhPubkey}});
  struct Case {
    const char* name;
    // No value means that no file is put in place before the call.
    std::optional<std::string> file;
    engine::StrapKeyPair want;
    std::string fileAfter;
  } cases[] = {
      {"missing file", std::nullopt, engineKeys, engineDoc},
      {"kept keys", R"({"Pub":"cHVi","DH":"ZGg="})", {"cHVi", "ZGg="},
       R"({"Pub":"cHVi","DH":"ZGg="})"},
      {"keys in any letter case", R"({"pub":"cHVi","dh":"ZGg="})", {"cHVi", "ZGg="},
       R"({"pub":"cHVi","dh":"ZGg="})"},
      {"empty DH", R"({"Pub":"cHVi","DH":""})", engineKeys, engineDoc},
      {"damaged", R"({"Pub":"cH)", engineKeys, engineDoc},
      {"wrong type", R"({"Pub":1,"DH":"ZGg="})", engineKeys, engineDoc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has left its folder and file, which would otherwise hide the missing-file
    // path.
    fs::remove_all(folder_);
    if (c.file) {
      fs::create_directories(folder_);
      std::ofstream(file) << *c.file;
    }
    EXPECT_EQ(Store().loadOrInitSTRAP(), c.want);
    // A usable file must stay byte for byte as it was, so the lower-case names are not rewritten;
    // an unusable one must now hold the engine's keys.
    EXPECT_EQ(ReadWholeFile(file).value_or(""), c.fileAfter);
  }
}

}  // namespace
}  // namespace hushway::app
