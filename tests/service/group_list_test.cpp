// The removal of the group directories that "GroupList.txt" no longer lists.
#include "service/group_list.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/common/temp_folder.h"

namespace korval::service {
namespace {

namespace fs = std::filesystem;
using testing::PutBytes;
using testing::TempFolder;

// Links at two depths lead to a folder and a file beside the tree, so a removal that followed
// either would destroy a "keep" file. A path that does not exist counts as removed.
TEST(RemoveTree, RemovesTheTreeButNeverFollowsALinkOutOfIt) {
  TempFolder folder;
  const std::string outside = folder / "outside";
  fs::create_directories(outside + "/deep");
  PutBytes(outside + "/deep/keep.txt", "keep");
  PutBytes(outside + "/file.txt", "keep");
  const std::string group = folder / "7002";
  fs::create_directories(group + "/192.168.1.10/sub");
  PutBytes(group + "/192.168.1.10/sub/KORVAL.ini", "x");
  fs::create_directory_symlink(outside, group + "/link-to-dir");
  fs::create_symlink(outside + "/file.txt", group + "/192.168.1.10/link-to-file");
  fs::create_symlink(folder / "gone", group + "/dangling");
  fs::permissions(group + "/192.168.1.10/sub", fs::perms::none);  // root still removes it

  EXPECT_TRUE(RemoveTree(group));
  // symlink_status looks at the entry itself; a plain exists on the path would follow a link and
  // report a dangling one as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(group)));
  EXPECT_EQ(testing::GetBytes(outside + "/deep/keep.txt"), "keep");
  EXPECT_EQ(testing::GetBytes(outside + "/file.txt"), "keep");
  EXPECT_TRUE(RemoveTree(folder / "never-there"));
}

TEST(CleanUpGroups, RemovesUnlistedGroupsOf7001To7128Only) {
  TempFolder folder;
  const std::string outside = folder / "outside";
  fs::create_directory(outside);
  const std::string root = folder / "root/";
  fs::create_directory(root);
  for (const char* name : {"7000", "7001", "7002", "7064", "7128", "7129", "6999"})
    fs::create_directory(root + name);
  fs::create_directory_symlink(outside, root + "7005");  // a group that is a link
  PutBytes(root + "7006", "a file, not a group directory");

  // Only the exact text protects a group: "7064 " with its trailing blank does not match, so 7064
  // goes. The empty and the non-numeric entry are skipped without stopping the clean-up.
  auto removed = CleanUpGroups(root, {"7001", "", "abc", "7064 "});
  // 7005 is reported although only the link goes, not its target. 7006 is in the range but stays,
  // being a plain file.
  EXPECT_EQ(removed, (std::vector<int>{7002, 7005, 7064, 7128}));
  for (const char* kept : {"7000", "7001", "7129", "6999", "7006"})
    EXPECT_TRUE(fs::exists(root + kept)) << kept;
  EXPECT_TRUE(fs::is_directory(outside));
}

}  // namespace
}  // namespace korval::service
