#include "common/formats/group_list.h"

#include <gtest/gtest.h>

namespace korval {
namespace {

// The service starts a kernel by this reading and every other program shows
// the groups by it, so the two can never disagree about a hand-edited line.
TEST(GroupListTest, GroupPortOfLine) {
  struct Case {
    const char* line;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {
      {"7001", 7001},    {"007001", 7001}, {" 7001", 7001},
      {"\t+7002", 7002}, {"65535", 65535}, {"", 7000},
      {"  ", 7000},      {"abc", 7000},    {"7001 ", 7000},
      {"70a1", 7000},    {"+", 7000},      {"$1B59", 7000},
      {"0", {}},         {"-5", {}},       {" -7001", {}},
      {"65536", {}},     {"99999", {}},    {"99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.line + "\"");
    EXPECT_EQ(GroupPortOfLine(c.line), c.port);
  }
}

TEST(GroupListTest, ListedGroupsInOrderEachOnce) {
  EXPECT_EQ(ListedGroups({"7002", "7001", "0", " 7002", "abc", "", "99999", "+7003"}),
            (std::vector<uint16_t>{7002, 7001, 7000, 7003}));
}

}  // namespace
}  // namespace korval
