/*
 * Writes small settings files into temporary folders and checks which ones LoadSystemSettings
 * takes. The fixture prepares a file that passes: owned by the test's own user, with neither file
 * nor folder writable by others. The tests then spoil one property at a time and read back the
 * three parts of the result. A refused file has loaded false and a reason in refusal; a missing
 * one has loaded false and an empty refusal.
 */
#include "common/formats/system_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/support/temp_folder.h"

namespace korval {
namespace {

using testing::PutBytes;
using testing::TempFolder;

class SystemSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(folder_.path().c_str(), 0755);
    PutBytes(path_, "[Notify]\nCommand=/usr/local/bin/hook\n");
    ::chmod(path_.c_str(), 0644);
  }
  // Stays declared before path_, whose initialiser reads it; members are initialised in this
  // order.
  TempFolder folder_;
  std::string path_ = folder_ / "KORVALdesk.conf";
  unsigned me_ = ::geteuid();
};

TEST_F(SystemSettingsTest, AFileOfTheOwnerWritableOnlyByItIsTaken) {
  const auto settings = LoadSystemSettings(path_, me_);
  EXPECT_TRUE(settings.loaded);
  EXPECT_EQ(settings.refusal, "");
  EXPECT_EQ(settings.ini.GetString("Notify", "Command"), "/usr/local/bin/hook");
}

TEST_F(SystemSettingsTest, AMissingFileGivesTheDefaultsWithoutComplaint) {
  const auto settings = LoadSystemSettings(folder_ / "none.conf", me_);
  EXPECT_FALSE(settings.loaded);
  EXPECT_EQ(settings.refusal, "");
  EXPECT_EQ(settings.ini.GetString("Notify", "Command", "none"), "none");
}

// Each case starts from an acceptable file in a folder of its own, so the single damage is the
// only possible cause of the refusal.
TEST_F(SystemSettingsTest, WhatOthersCouldHaveChangedIsRefusedWhole) {
  struct Case {
    const char* what;
    std::function<void(const std::string&, const std::string&)> damage;
    const char* says;
  };
  const Case cases[] = {
      {"group-writable file", [](auto& f, auto&) { ::chmod(f.c_str(), 0664); },
       "writable by group or others"},
      {"world-writable file", [](auto& f, auto&) { ::chmod(f.c_str(), 0646); },
       "writable by group or others"},
      {"group-writable folder", [](auto&, auto& d) { ::chmod(d.c_str(), 0775); },
       "writable by group or others"},
      {"link", [](auto& f, auto&) {
         // The target keeps its content, owner and mode 0644, so only the link itself can be
         // objected to.
         std::filesystem::rename(f, f + ".real");
         std::filesystem::create_symlink(f + ".real", f);
       }, "symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    const std::string path = folder / "KORVALdesk.conf";
    PutBytes(path, "[Notify]\nCommand=/tmp/evil\n");
    ::chmod(path.c_str(), 0644);
    // The path of a TempFolder ends in a slash; the damage functions get the folder without it.
    c.damage(path, folder.path().substr(0, folder.path().size() - 1));
    const auto settings = LoadSystemSettings(path, me_);
    EXPECT_FALSE(settings.loaded);
    EXPECT_NE(settings.refusal.find(c.says), std::string::npos) << settings.refusal;
    // The command in the file must not reach the caller: a refusal leaves the ini empty, not
    // partly filled.
    EXPECT_EQ(settings.ini.GetString("Notify", "Command"), "");
  }
}

TEST_F(SystemSettingsTest, AFileOfAnotherUserIsRefused) {
  if (me_ == 0) {
    // As root, hand the file to another user; as anyone else, root is not
    // "me" and the own uid is simply not trusted.
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    // Without the second argument the loader expects root as the owner, so uid 65534 is refused
    // and named in the text.
    EXPECT_NE(LoadSystemSettings(path_).refusal.find("owned by user 65534"), std::string::npos);
  } else {
    EXPECT_NE(LoadSystemSettings(path_).refusal.find("not by root"), std::string::npos);
  }
}

}  // namespace
}  // namespace korval
