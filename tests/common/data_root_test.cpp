// Where each program's data root comes from: every row of the policy table
// against a named, missing, empty, relative, linked and unreadable
// "UserPath.dat", and the group and device folders below a root.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/formats/data_root.h"
#include "common/formats/userpath.h"
#include "tests/support/temp_folder.h"

namespace korval {
namespace {

namespace fs = std::filesystem;
using korval::testing::GetBytes;
using korval::testing::PutBytes;
using korval::testing::TempFolder;

constexpr char kLocale = ';';

// "P" the program folder, "S" the shared data folder, "!" no root but an
// error, "T/" the start of a path in the test's folder; anything else as it
// stands ("" is the current folder).
struct Expect {
  const char* root;
  const char* separator;
};

enum class Setup { Named, Missing, Empty, Relative, Linked, Unreadable };

struct Case {
  const char* name;
  Setup setup;
  // By DataRootUser: kernel, service, tray manager, Herald, display, bridge, korvalctl.
  std::array<Expect, 7> expected;
};

const Case kCases[] = {
    {"named, without its closing slash",
     Setup::Named,
     {{{"T/named", "|"},
       {"S", ";"},
       {"T/named", "|"},
       {"T/named", "|"},
       {"T/named/", "|"},
       {"T/named/", "|"},
       {"T/named/", "|"}}}},
    {"missing",
     Setup::Missing,
     {{{"P", ","}, {"S", ";"}, {"S", ";"}, {"", ","}, {"S", ";"}, {"S", ","}, {"P", ","}}}},
    {"empty",
     Setup::Empty,
     {{{"P", ","}, {"S", ";"}, {"!", ","}, {"!", ","}, {"S", ","}, {"S", ","}, {"P", ","}}}},
    {"relative",
     Setup::Relative,
     {{{"data", "|"},
       {"S", ";"},
       {"data", "|"},
       {"data", "|"},
       {"data/", "|"},
       {"data/", "|"},
       {"data/", "|"}}}},
    {"a link to a file elsewhere",
     Setup::Linked,
     {{{"T/linked/", "|"},
       {"S", ";"},
       {"T/linked/", "|"},
       {"T/linked/", "|"},
       {"T/linked/", "|"},
       {"T/linked/", "|"},
       {"T/linked/", "|"}}}},
    // Read as missing by every program; the tray manager keeps the file.
    {"unreadable",
     Setup::Unreadable,
     {{{"P", ","}, {"S", ";"}, {"S", ";"}, {"", ","}, {"S", ";"}, {"S", ","}, {"P", ","}}}},
};

// The file as the case wants it in program/.
void Prepare(Setup setup, const TempFolder& top) {
  const std::string file = top / "program/UserPath.dat";
  fs::create_directories(top / "program");
  switch (setup) {
    case Setup::Named:
      PutBytes(file, top / "named\r\n|");
      break;
    case Setup::Missing:
      break;
    case Setup::Empty:
      PutBytes(file, "");
      break;
    case Setup::Relative:
      PutBytes(file, "data\r\n|");
      break;
    case Setup::Linked:
      PutBytes(top / "elsewhere/target.dat", top / "linked/\r\n|");
      fs::create_symlink(top / "elsewhere/target.dat", file);
      break;
    case Setup::Unreadable:
      // Root reads a file of any mode; no one reads a folder as a file.
      if (geteuid() == 0) {
        fs::create_directory(file);
      } else {
        PutBytes(file, top / "named\r\n|");
        fs::permissions(file, fs::perms::none);
      }
      break;
  }
}

std::string Expand(const std::string& token, const TempFolder& top) {
  if (token == "P")
    return top / "program/";
  if (token == "S")
    return top / "shared/";
  if (token.starts_with("T/"))
    return top / token.substr(2);
  return token;
}

// What the program folder holds: the bytes of a file, or the kind of entry.
std::string Holding(const std::string& path) {
  const fs::file_status status = fs::symlink_status(path);
  if (!fs::exists(status))
    return "(none)";
  if (fs::is_directory(status))
    return "(folder)";
  fs::perms mode = status.permissions();
  return (fs::is_symlink(status) ? "(link) " : "") +
         (mode == fs::perms::none ? "(mode 0)" : GetBytes(path));
}

TEST(ResolveDataRootTest, EachProgramByItsPolicy) {
  for (const Case& c : kCases) {
    for (const DataRootPolicyRow& row : kDataRootPolicies) {
      SCOPED_TRACE(std::string(c.name) + ", " + row.program);
      const TempFolder top;
      Prepare(c.setup, top);
      const std::string file = top / "program/UserPath.dat";
      const std::string before = Holding(file);

      const ResolvedDataRoot root = ResolveDataRoot(
          row.policy,
          {.programFolder = top / "program/", .sharedDataFolder = top / "shared/",
           .localeSeparator = kLocale});

      const Expect& expected = c.expected[static_cast<size_t>(row.user)];
      if (std::string(expected.root) == "!") {
        EXPECT_EQ(root.dataRoot, "");
        EXPECT_NE(root.error.find(file), std::string::npos) << root.error;
      } else {
        EXPECT_EQ(root.dataRoot, Expand(expected.root, top));
        EXPECT_EQ(root.error, "");
      }
      EXPECT_EQ(root.listSeparator, expected.separator);

      // Only the tray manager writes, and only where nothing was: the shared
      // data folder and a "UserPath.dat" that names it.
      const bool made = row.user == DataRootUser::TrayManager &&
                        (c.setup == Setup::Missing || c.setup == Setup::Unreadable);
      EXPECT_EQ(fs::is_directory(top / "shared"), made);
      if (made && c.setup == Setup::Missing) {
        EXPECT_EQ(GetBytes(file), top / "shared/\r\n;");
      } else {
        EXPECT_EQ(Holding(file), before);
      }
      if (c.setup == Setup::Linked) {
        EXPECT_EQ(GetBytes(top / "elsewhere/target.dat"), top / "linked/\r\n|");
      }
    }
  }
}

TEST(ResolveDataRootTest, EveryProgramHasOneRow) {
  for (size_t user = 0; user < std::size(kDataRootPolicies); ++user) {
    SCOPED_TRACE(kDataRootPolicies[user].program);
    EXPECT_EQ(static_cast<size_t>(kDataRootPolicies[user].user), user);
  }
  EXPECT_EQ(std::size(kDataRootPolicies), std::size(kCases[0].expected));
}

TEST(ResolveDataRootTest, TheTrayManagerSaysWhenItCannotMakeTheSharedFolder) {
  const TempFolder top;
  fs::create_directories(top / "program");
  const ResolvedDataRoot root = ResolveDataRoot(
      DataRootUser::TrayManager,
      {.programFolder = top / "program/", .sharedDataFolder = top / "no/parent/"});
  EXPECT_EQ(root.dataRoot, "");
  EXPECT_NE(root.error.find(top / "no/parent/"), std::string::npos) << root.error;
  EXPECT_FALSE(fs::exists(top / "program/UserPath.dat"));
}

TEST(ResolveDataRootTest, AGivenRootComesBeforeTheFileWhichStillGivesTheSeparator) {
  const TempFolder top;
  PutBytes(top / "program/UserPath.dat", top / "named/\r\n|");
  const ResolvedDataRoot root = ResolveDataRoot(
      DataRootUser::Korvalctl, {.programFolder = top / "program/", .givenRoot = top / "given"});
  EXPECT_EQ(root.dataRoot, top / "given/");
  EXPECT_EQ(root.listSeparator, "|");
}

TEST(DataRootFoldersTest, GroupAndDeviceFoldersArePrefixes) {
  // The root is a prefix as written: without its closing "/" the port
  // follows its last name directly, as the design has it.
  EXPECT_EQ(GroupFolder("/srv/korval/", 7001), "/srv/korval/7001/");
  EXPECT_EQ(GroupFolder("/srv/korval", 7001), "/srv/korval7001/");
  EXPECT_EQ(GroupFolder("", 0), "0/");
  EXPECT_EQ(DeviceFolder(GroupFolder("/srv/korval/", 7001), "192.168.1.10"),
            "/srv/korval/7001/192.168.1.10/");
}

}  // namespace
}  // namespace korval
