// The whole-file write of the mail hand-over files in the data root, against
// what a member of the data root's group can plant under its temporary name.
#include "common/formats/mail_handover.h"
#include "common/platform/whole_file.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/platform/files.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_folder.h"

namespace korval {
namespace {

using testing::GetBytes;
using testing::PutBytes;
using testing::TempFolder;

TEST(WriteFileWholeTest, APlantedTemporaryNameIsRefusedWithoutWaitingAndTheFileStays) {
  TempFolder top;
  // Ends in a slash because the state path below is made by appending the file name.
  const std::string root = top / "data/";
  std::filesystem::create_directories(root);
  PutBytes(top / "victim", "precious");
  files::AddDataRoot(root);
  const std::string state = root + kMailStateFile;
  PutBytes(state, "{\"mail\": true}");
  // A write with nothing in the way has to work first, so that the refusals below can be put down
  // to the planted name.
  ASSERT_TRUE(WriteFileWhole(state, "{\"mail\": false}"));
  EXPECT_EQ(GetBytes(state), "{\"mail\": false}");

  ASSERT_EQ(mkfifo((state + ".tmp").c_str(), 0660), 0);
  // Opening a FIFO for writing waits until a reader comes. The call runs in a child, so that such
  // a wait shows as returned being false and does not hang the test run.
  const testing::ChildOutcome fifo =
      testing::InChild([&] { return WriteFileWhole(state, "{}") ? "written" : "refused"; });
  ASSERT_TRUE(fifo.returned) << "it waited on the FIFO";
  EXPECT_EQ(fifo.answer, "refused");
  EXPECT_NE(fifo.errors.find(state + ".tmp\": it is a FIFO"), std::string::npos) << fifo.errors;
  EXPECT_EQ(GetBytes(state), "{\"mail\": false}");

  std::filesystem::remove(state + ".tmp");
  // If the write followed the link, it would replace the text of victim, which lies outside the
  // data root. Both files must keep their bytes.
  std::filesystem::create_symlink(top / "victim", state + ".tmp");
  EXPECT_FALSE(WriteFileWhole(state, "{}"));
  EXPECT_EQ(GetBytes(top / "victim"), "precious");
  EXPECT_EQ(GetBytes(state), "{\"mail\": false}");
}

}  // namespace
}  // namespace korval
