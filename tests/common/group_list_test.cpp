#include "common/group_list.h"

#include <gtest/gtest.h>

namespace korval {
namespace {

TEST(GroupListTest, GroupPortOfLineAsTheServiceReadsIt) {
  struct Case {
    const char* line;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {{"7001", 7001},  {"007001", 7001},
                        {"", 7000},      {"x7", 7000},
                        {" 7001", 7000}, {"0", {}},
                        {"-5", {}},      {"65535", 65535},
                        {"65536", {}},   {"99999999999999999999", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(GroupPortOfLine(c.line), c.port);
  }
}

TEST(GroupListTest, ListedGroupsInOrderEachOnce) {
  EXPECT_EQ(ListedGroups({"7002", "7001", "0", "7002", "abc", "", "99999"}),
            (std::vector<uint16_t>{7002, 7001, 7000}));
}

}  // namespace
}  // namespace korval
