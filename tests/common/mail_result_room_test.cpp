// The result file of a mail written into room taken before the send, and a
// result cut to fit that room.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/formats/mail_handover.h"
#include "common/platform/whole_file.h"
#include "tests/support/temp_folder.h"

namespace korval {
namespace {

using testing::GetBytes;
using testing::TempFolder;

TEST(MailResultRoomTest, AResultWithHugeRepliesIsCutToFitAndStillReads) {
  MailResult result;
  result.id = 5;
  result.outcome = MailOutcome::Sent;
  // Far more than the room is meant to hold. Each \x01 takes six bytes as an escape in the JSON,
  // so the recipients' replies alone come to 40 * 5000 * 6 = 1,200,000 bytes, and a limit that
  // counted unescaped text would be overrun.
  result.reply = "250 " + std::string(100000, 'x');
  for (int i = 0; i < 40; ++i)
    result.recipients.push_back({"r" + std::to_string(i) + "@example.org", 250,
                                 "250 \xc3\xa4" + std::string(5000, '\x01')});
  const std::string text = FormatResultWithin(result, kMailResultRoom);
  EXPECT_LE(text.size(), kMailResultRoom);
  const auto read = ParseResult(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, 5u);
  EXPECT_EQ(read->outcome, MailOutcome::Sent);
  // The cut may shorten the reply but has to keep its start, where the reply code stands, and at
  // least one recipient.
  EXPECT_EQ(read->reply.substr(0, 4), "250 ");
  EXPECT_FALSE(read->recipients.empty());

  // A result that fits must come out byte for byte as FormatResult writes it.
  MailResult small = result;
  small.reply = "250 OK";
  small.recipients.resize(1);
  small.recipients[0].reply = "250 OK";
  EXPECT_EQ(FormatResultWithin(small, kMailResultRoom), FormatResult(small)) << "untouched";
}

TEST(MailResultRoomTest, TheRoomIsTakenAtOnceAndTheCommitLeavesOnlyTheText) {
  TempFolder folder;
  const std::string path = folder / "MailResult.json";
  {
    // The block ends the object's life before the folder is checked, so its destructor has run by
    // then.
    ReservedFile file(path, kMailResultRoom);
    ASSERT_TRUE(file.ok()) << file.error();
    // The full size is held under the temporary name while the final name does not exist yet, so a
    // reader cannot meet a half-written result.
    EXPECT_GE(std::filesystem::file_size(path + ".tmp"), kMailResultRoom);
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(file.Commit("{\"id\":1}\n")) << file.error();
  }
  EXPECT_EQ(GetBytes(path), "{\"id\":1}\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  {
    ReservedFile file(path, 16);
    ASSERT_TRUE(file.ok());
    // 17 bytes do not fit into a room of 16. The refused commit must leave the earlier result
    // alone, and the end of the block removes the temporary file.
    EXPECT_FALSE(file.Commit(std::string(17, 'x'))) << "more than the room";
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << "an uncommitted room is given back";
  EXPECT_EQ(GetBytes(path), "{\"id\":1}\n") << "the old file stays";

  // The constructor reports a missing folder through ok() and error() and does not throw.
  ReservedFile nowhere(folder / "no/such/folder/MailResult.json", kMailResultRoom);
  EXPECT_FALSE(nowhere.ok());
  EXPECT_NE(nowhere.error().find("cannot create"), std::string::npos) << nowhere.error();
}

}  // namespace
}  // namespace korval
