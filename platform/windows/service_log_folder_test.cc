#include "platform/windows/service_log_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "platform/windows/windows_error.h"

namespace hushway::platform::windows {
namespace {

using Lines = std::vector<std::string>;

constexpr std::uint32_t kAccessDenied = 5;
const std::string kLog = R"(C:\ProgramData\CorvaneHushway\logs\service.log)";
const std::string kProduct = R"(C:\ProgramData\CorvaneHushway)";
const std::string kLogs = R"(C:\ProgramData\CorvaneHushway\logs)";
const std::string kSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";
const std::string kService = "S-1-5-80-1234-5678-90-12-34";  // the service's own user here

// A file system of a few entries with their owners; every call recorded as a line.
class RecordingFolders : public FolderSecurityApi {
 public:
  struct Node {
    Entry entry;
    std::string owner;
  };
  std::map<std::string, Node> nodes;
  std::map<std::string, std::uint32_t> failing;  // call name -> error code

  void Folder(const std::string& path, std::string owner, bool reparse = false) {
    nodes[path] = {{true, true, reparse}, std::move(owner)};
  }
  void File(const std::string& path, std::string owner, bool reparse = false) {
    nodes[path] = {{true, false, reparse}, std::move(owner)};
  }

  std::uint32_t Inspect(const std::string& path, Entry* entry) override {
    calls.push_back("inspect " + path);
    if (auto rc = Failing("inspect")) return rc;
    auto it = nodes.find(path);
    *entry = it == nodes.end() ? Entry{} : it->second.entry;
    return 0;
  }
  std::uint32_t Owner(const std::string& path, std::string* sid) override {
    calls.push_back("owner " + path);
    if (auto rc = Failing("owner")) return rc;
    *sid = nodes.at(path).owner;
    return 0;
  }
  std::uint32_t ProcessUser(std::string* sid) override {
    if (auto rc = Failing("user")) return rc;
    *sid = kService;
    return 0;
  }
  std::uint32_t CreateFolder(const std::string& path, const std::string& sddl) override {
    calls.push_back(fmt::format("create {} {}", path, sddl));
    if (auto rc = Failing("create")) return rc;
    nodes[path] = {{true, true, false}, kService};
    return 0;
  }
  std::uint32_t SetProtectedDacl(const std::string& path, const std::string& sddl) override {
    calls.push_back(fmt::format("protect {} {}", path, sddl));
    return Failing("protect");
  }

  Lines calls;

 private:
  std::uint32_t Failing(const std::string& call) {
    auto it = failing.find(call);
    return it == failing.end() ? 0 : it->second;
  }
};

std::string Outcome(const core::Status& st) { return st ? "" : st.error().text(); }

TEST(ServiceLogFolder, MissingFoldersAreMadeProtectedFromTheStart) {
  RecordingFolders fs;
  ASSERT_EQ(Outcome(PrepareServiceLogFolder(fs, kLog)), "");
  EXPECT_EQ(fs.calls,
            (Lines{"inspect " + kProduct, "create " + kProduct + " " + kSddl, "inspect " + kLogs,
                   "create " + kLogs + " " + kSddl, "inspect " + kLog, "inspect " + kLog + ".1"}));
}

TEST(ServiceLogFolder, FoldersOfTheSystemOrTheAdministratorsAreProtectedAgain) {
  // As an earlier version left them: made by the service, with the DACL ProgramData passes on.
  RecordingFolders fs;
  fs.Folder(kProduct, "S-1-5-18");
  fs.Folder(kLogs, "S-1-5-32-544");
  fs.File(kLog, "S-1-5-18");
  fs.File(kLog + ".1", kService);
  ASSERT_EQ(Outcome(PrepareServiceLogFolder(fs, kLog)), "");
  EXPECT_EQ(fs.calls, (Lines{"inspect " + kProduct, "owner " + kProduct,
                             "protect " + kProduct + " " + kSddl, "inspect " + kLogs,
                             "owner " + kLogs, "protect " + kLogs + " " + kSddl, "inspect " + kLog,
                             "owner " + kLog, "inspect " + kLog + ".1", "owner " + kLog + ".1"}));
}

TEST(ServiceLogFolder, RefusesWhatAnotherUserMadeOrALinkElsewhere) {
  const std::string eve = "S-1-5-21-1-2-3-1001";
  const std::string foreign = " belongs to " + eve + ", not to SYSTEM or the administrators";
  const std::string link = " is a reparse point, not a plain folder or file";
  struct Case {
    const char* name;
    std::function<void(RecordingFolders&)> machine;
    std::string refused;  // the entry named in the error
    std::string why;
  };
  const auto systemFolders = [](RecordingFolders& fs) {
    fs.Folder(kProduct, "S-1-5-18");
    fs.Folder(kLogs, "S-1-5-18");
  };
  const Case cases[] = {
      {"a product folder another user made",
       [&](RecordingFolders& fs) { fs.Folder(kProduct, eve); }, kProduct, foreign},
      {"a logs folder another user made",
       [&](RecordingFolders& fs) {
         fs.Folder(kProduct, "S-1-5-18");
         fs.Folder(kLogs, eve);
       },
       kLogs, foreign},
      {"a junction as the product folder",
       [&](RecordingFolders& fs) { fs.Folder(kProduct, "S-1-5-18", true); }, kProduct, link},
      {"a junction as the logs folder",
       [&](RecordingFolders& fs) {
         fs.Folder(kProduct, "S-1-5-18");
         fs.Folder(kLogs, "S-1-5-18", true);
       },
       kLogs, link},
      {"a link as the log",
       [&](RecordingFolders& fs) {
         systemFolders(fs);
         fs.File(kLog, "S-1-5-18", true);
       },
       kLog, link},
      {"an older log another user planted",
       [&](RecordingFolders& fs) {
         systemFolders(fs);
         fs.File(kLog + ".1", eve);
       },
       kLog + ".1", foreign},
      {"a file as the logs folder",
       [&](RecordingFolders& fs) {
         fs.Folder(kProduct, "S-1-5-18");
         fs.File(kLogs, "S-1-5-18");
       },
       kLogs, " is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingFolders fs;
    c.machine(fs);
    EXPECT_EQ(Outcome(PrepareServiceLogFolder(fs, kLog)), "service log: " + c.refused + c.why);
    // What is refused is left as it is, and nothing below it is touched.
    for (const std::string& call : fs.calls) {
      EXPECT_FALSE(call.starts_with("protect " + c.refused) ||
                   call.starts_with("create " + c.refused))
          << call;
    }
  }
}

TEST(ServiceLogFolder, SystemErrorsNameTheStep) {
  const std::string denied = WindowsError(kAccessDenied).text();
  struct Case {
    const char* failing;
    std::string want;
  };
  const Case cases[] = {
      {"user", "service log: read the user of this process: " + denied},
      {"inspect", "service log: inspect " + kProduct + ": " + denied},
      {"create", "service log: create " + kProduct + ": " + denied},
      {"owner", "service log: read the owner of " + kProduct + ": " + denied},
      {"protect", "service log: protect " + kProduct + ": " + denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    RecordingFolders fs;
    if (std::string(c.failing) != "create") fs.Folder(kProduct, "S-1-5-18");
    fs.failing[c.failing] = kAccessDenied;
    EXPECT_EQ(Outcome(PrepareServiceLogFolder(fs, kLog)), c.want);
  }
}

}  // namespace
}  // namespace hushway::platform::windows
