#include "core/path_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace hushway::core {
namespace {

namespace fs = std::filesystem;

// "Zoë Łukasz" in UTF-8: a letter in the Windows code page 1252 and one outside it.
constexpr char kName[] = "Zo\xc3\xab \xc5\x81ukasz";

TEST(PathText, UTF8TextAndPathsMeetWithoutTheCodePage) {
  const fs::path p = PathFromUtf8(std::string("dir/") + kName + "/T\xc3\xa9l\xc3\xa9");
  EXPECT_EQ(Utf8(p.filename()), "T\xc3\xa9l\xc3\xa9");
  EXPECT_EQ(Utf8(p.parent_path().filename()), kName);
  EXPECT_TRUE(p.parent_path().filename().u8string() == u8"Zo\u00eb \u0141ukasz");
}

TEST(PathText, OpenPathOpensAPathWithAnyLetters) {
  const fs::path dir = fs::temp_directory_path() /
                       ("hushway-path-" + std::to_string(std::random_device()())) /
                       PathFromUtf8(kName);
  fs::create_directories(dir);
  const fs::path file = dir / PathFromUtf8("r\xc3\xa9sum\xc3\xa9.log");
  std::FILE* f = OpenPath(file, "ab");
  ASSERT_NE(f, nullptr) << Utf8(file);
  std::fputs("one line\n", f);
  std::fclose(f);
  {
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one line\n");
  }
  EXPECT_EQ(OpenPath(dir / "missing" / "x.log", "a"), nullptr);
  fs::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace hushway::core
