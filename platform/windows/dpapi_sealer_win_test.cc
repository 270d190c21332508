// DPAPI itself, under Wine here and on Windows alike, and the secret store over it.
#include "platform/windows/dpapi_sealer.h"

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "app/data_folder.h"
#include "app/secret_store.h"

namespace hushway::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DpapiSealer, OpensWhatItSealedAndOnlyWithTheSameEntropy) {
  DpapiSealer sealer;
  for (const std::string plain : {"", "x", "hunter2 \xc3\xa9 and more"}) {
    SCOPED_TRACE(plain);
    auto sealed = sealer.sealBytes(Bytes(plain));
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
    if (plain.size() > 4) {
      EXPECT_EQ(std::search(sealed->begin(), sealed->end(), plain.begin(), plain.end()),
                sealed->end());
    }
    auto opened = sealer.unsealBytes(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(*opened, Bytes(plain));
    EXPECT_FALSE(unprotectWithEntropy(*sealed, "another-entropy-string-26c").has_value());
  }
  // A changed signature or a cut blob does not open.
  auto sealed = *sealer.sealBytes(Bytes("secret"));
  auto bent = sealed;
  bent.back() ^= 0x5a;
  EXPECT_FALSE(sealer.unsealBytes(bent).has_value());
  sealed.resize(sealed.size() - 8);
  EXPECT_FALSE(sealer.unsealBytes(sealed).has_value());
  EXPECT_FALSE(sealer.unsealBytes(Bytes("not a blob")).has_value());
}

TEST(DpapiSealer, SecretStoreRoundTrip) {
  const fs::path folder = fs::temp_directory_path() /
                          ("hw-dpapi-" + std::to_string(std::random_device()())) / "CorvaneHushway";
  {
    app::SecretStore store(newPlatformSealer(), folder);
    EXPECT_TRUE(store.SaveSecret("pass", "hunter2"));
    EXPECT_TRUE(store.SaveSecret("token", "t"));
    EXPECT_EQ(store.LoadSecret("pass"), "hunter2");
    EXPECT_EQ(app::ReadWholeFile(folder / "secrets.json").value_or("").find("hunter2"),
              std::string::npos);
    EXPECT_TRUE(store.SaveSecret("pass", "changed"));  // the rename replaces the old file
  }
  app::SecretStore again(newPlatformSealer(), folder);
  EXPECT_EQ(again.LoadSecret("pass"), "changed");
  EXPECT_EQ(again.LoadSecret("token"), "t");
  fs::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace hushway::platform
