#include "app/support_bundle.h"

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "app/support_bundle_test_fixture.h"
#include "app/system_info.h"

namespace hushway::app {
namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Entry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
};

// Every entry of the archive, in order, read back with libzip.
std::vector<Entry> ReadZip(const fs::path& p) {
  int err = 0;
  zip_t* z = zip_open(p.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(z, nullptr) << "libzip error " << err;
  if (z == nullptr) return {};
  std::vector<Entry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method};
    zip_file_t* f = zip_fopen_index(z, i, 0);
    EXPECT_EQ(zip_fread(f, e.data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(z);
  return out;
}

// The modification time (low half) and date (high half) of every local and central header.
std::vector<std::uint32_t> HeaderTimes(const std::string& bytes) {
  std::vector<std::uint32_t> times;
  const auto u32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 |
           std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
  };
  for (std::size_t at = 0; at + 16 <= bytes.size(); ++at) {
    if (bytes.compare(at, 4, "PK\x03\x04") == 0) times.push_back(u32(at + 10));
    if (bytes.compare(at, 4, "PK\x01\x02") == 0) times.push_back(u32(at + 12));
  }
  return times;
}

TEST(Diagnostics, TextWithConnectionAndSettings) {
  engine::Snapshot s;
  s.State = "connected";
  s.Endpoint = "gw.test:443";
  s.ServerIP = "198.18.0.1";
  s.AssignedIP = "10.8.0.2";
  s.Protocol = "TCP";
  s.Tier = "plus";
  s.SessionSecs = 42;
  s.RxBytes = 1000;
  s.TxBytes = 20;
  s.Error = "renewing session";
  const DiagnosticsFacts facts{.now = 1700000000,
                               .version = "0.1.2",
                               .debugLog = true,
                               .engMode = "local",
                               .snapshot = s,
                               .lastCheck = "checked: 2027-01-05T05:00:00Z\n  ok  TLS\n"};
  const std::string text = diagnostics(facts, "proto: tcp\nkill switch: on");
  const std::regex want(
      std::string("Corvane Hushway support bundle\n"
                  "generated: \\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:\\d{2})\n"
                  "app version: 0\\.1\\.2\n"
                  "os/arch: ") +
      OSName() + "/" + ArchName() +
      "\n"
      "debug logging: true\n"
      "tunnel backend: local\n\n"
      "\\[connection\\]\nstate: connected\nendpoint: gw\\.test:443\npublic ip: 198\\.18\\.0\\.1\n"
      "assigned ip: 10\\.8\\.0\\.2\nprotocol: TCP\ntier: plus\nsession secs: 42\n"
      "rx/tx bytes: 1000 / 20\nlast error: renewing session\n"
      "\n\\[client settings\\]\nproto: tcp\nkill switch: on\n"
      "\n\\[connection check\\]\nchecked: 2027-01-05T05:00:00Z\n  ok  TLS\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;

  const std::string bare = diagnostics({.now = 0,
                                        .version = "0.0.0",
                                        .debugLog = false,
                                        .engMode = "",
                                        .snapshot = {},
                                        .lastCheck = ""},
                                       " \n\t");
  EXPECT_TRUE(bare.ends_with("debug logging: false\ntunnel backend: \n\n")) << bare;
}

TEST(Diagnostics, FileNameFollowsTheLocalTime) {
  EXPECT_TRUE(std::regex_match(bundleFileName(1700000000),
                               std::regex(R"(hushway-support-\d{8}-\d{4}\.zip)")));
}

TEST_F(BundleTest, HoldsDiagnosticsAndEveryLogInOrderDeflatedWithoutTimesOrSecrets) {
  const fs::path svc = dir_ / "svc" / "service.log";
  fs::create_directories(svc.parent_path());
  // Binary: the logs hold "\n" line ends on every system.
  std::ofstream(svc, std::ios::binary) << "service line\n";
  std::ofstream(dir_ / "svc" / "service.log.1", std::ios::binary) << "older service line\n";
  App& app = Started(svc);
  std::ofstream(app.logPath().string() + ".1", std::ios::binary) << "previous run\n";
  // What a session leaves in the log; the secrets it was given must not follow.
  app.SetToken("tok-7f3a9c-secret");
  app.Connect("gw.test", "ann", "hunter2-pass", "account", "tcp");
  ASSERT_TRUE(backend_->AwaitCall("Connect(gw.test,ann,hunter2-pass,account,tcp)"));
  app.SetDNS("1.1.1.1");

  const fs::path out = dir_ / "out.zip";
  shell_.SetSaveAnswer(out.string());
  const auto answer = app.ExportSupportBundle("proto: tcp\ndns: cloudflare");
  EXPECT_EQ(answer, (core::json::OrderedJson{{"ok", true}, {"path", out.string()}}));

  const auto dialogs = shell_.Dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Save support bundle");
  EXPECT_TRUE(std::regex_match(dialogs[0].defaultName,
                               std::regex(R"(hushway-support-\d{8}-\d{4}\.zip)")));
  EXPECT_EQ(dialogs[0].filterName, "Zip archive (*.zip)");
  EXPECT_EQ(dialogs[0].filterPattern, "*.zip");
  EXPECT_TRUE(dialogs[0].canCreateFolders);

  const auto entries = ReadZip(out);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"diagnostics.txt", "logs/hushway.log",
                                             "logs/hushway.log.1", "logs/service.log",
                                             "logs/service.log.1"}));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(e.data.find("hunter2-pass"), std::string::npos);
    EXPECT_EQ(e.data.find("tok-7f3a9c-secret"), std::string::npos);
  }
  EXPECT_TRUE(entries[0].data.starts_with("Corvane Hushway support bundle\n"));
  EXPECT_TRUE(entries[0].data.ends_with("[client settings]\nproto: tcp\ndns: cloudflare\n"));
  EXPECT_NE(entries[1].data.find("dns: override -> 1.1.1.1"), std::string::npos);
  EXPECT_EQ(entries[2].data, "previous run\n");
  EXPECT_EQ(entries[3].data, "service line\n");
  EXPECT_EQ(entries[4].data, "older service line\n");

  const std::string bytes = ReadFile(out);
  const auto times = HeaderTimes(bytes);
  EXPECT_EQ(times.size(), 10u);
  // Time 00:00:00 and date 1980-01-01 in every header: no time of the files or the export.
  for (const auto t : times) EXPECT_EQ(t, 0x00210000u);
  for (const char* secret : {"hunter2-pass", "tok-7f3a9c-secret"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(ReadFile(app.logPath()).find("support bundle exported -> " + out.string()),
            std::string::npos);
}

TEST_F(BundleTest, UnknownServiceLogAndMissingFilesLeaveEntriesOut) {
  App& app = Started({});
  const fs::path out = dir_ / "three.zip";
  shell_.SetSaveAnswer(out.string());
  EXPECT_EQ(app.ExportSupportBundle("")["ok"], true);
  const auto entries = ReadZip(out);
  ASSERT_EQ(entries.size(), 2u);  // no previous log yet
  EXPECT_EQ(entries[1].name, "logs/hushway.log");
  EXPECT_EQ(entries[0].data.find("[client settings]"), std::string::npos);

  std::ofstream(app.logPath().string() + ".1") << "x";
  EXPECT_EQ(app.ExportSupportBundle("")["ok"], true);
  EXPECT_EQ(ReadZip(out).size(), 3u);
}

TEST_F(BundleTest, DialogOutcomes) {
  App& app = Started({});
  struct Case {
    const char* name;
    core::Result<std::string> dialog;
    const char* answer;
  } cases[] = {
      {"cancelled", core::Fail("Dialog Cancelled by the user"), R"({"ok":false})"},
      {"no path", std::string(), R"({"ok":false})"},
      {"dialog failed", core::Fail("no window to attach the dialog to"),
       R"({"ok":false,"error":"no window to attach the dialog to"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell_.SetSaveAnswer(c.dialog);
    EXPECT_EQ(core::json::Dump(app.ExportSupportBundle("x")), c.answer);
  }
  const fs::path nowhere = dir_ / "missing-folder" / "b.zip";
  shell_.SetSaveAnswer(nowhere.string());
  const auto answer = app.ExportSupportBundle("x");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("create " + nowhere.string() + ": "))
      << answer.dump();
  EXPECT_FALSE(fs::exists(nowhere));
}

}  // namespace
}  // namespace hushway::app
