// [Email] Events: the codes of the table, ranges between them, and the
// shortest text back.
#include "common/model/event_selection.h"

#include <gtest/gtest.h>

#include "common/model/event_codes.h"

namespace korval {
namespace {

// An empty set stands for every code, so "", "all" and "1-125" give the same result, while
// malformed text gives no value at all. The ends of a range must be codes of the table, but gaps
// between them are skipped: 32 is refused alone and 1-40 fails at its end, yet 1-125 passes over
// 32.
TEST(EventSelectionTest, ParsesCodesOfTheTableAndFormatsTheShortestText) {
  struct Case {
    const char* text;
    bool valid;
    std::set<int> codes;
    const char* formatted;
  } cases[] = {
      {"", true, {}, ""},
      {"all", true, {}, ""},
      {"1-125", true, {}, ""},  // every code is all
      {"1-7, 20", true, {1, 2, 3, 4, 5, 6, 7, 20}, "1-7,20"},
      {"3 4,5,6\t20", true, {3, 4, 5, 6, 20}, "3-6,20"},
      {"1,2,,18", true, {1, 2, 18}, "1,2,18"},
      {"5-5", true, {5}, "5"},
      {"0", false, {}, ""},
      {"32", false, {}, ""},
      {"3,32", false, {}, ""},
      {"7-3", false, {}, ""},
      {"3-", false, {}, ""},
      {"-3", false, {}, ""},
      {"1-40", false, {}, ""},
      {"x", false, {}, ""},
      {"+3", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto codes = ParseEventCodes(c.text);
    ASSERT_EQ(codes.has_value(), c.valid);
    if (!c.valid)
      continue;
    EXPECT_EQ(*codes, c.codes);
    // Three codes in a row become a range, two stay a pair: {3,4,5,6,20} gives "3-6,20", {1,2,18}
    // gives "1,2,18".
    EXPECT_EQ(FormatEventCodes(*codes), c.formatted);
    EXPECT_EQ(ParseEventCodes(FormatEventCodes(*codes)), codes);
  }
}

TEST(EventSelectionTest, AListOfTheUpsCodesLeavesOutTheGroupEvents) {
  // Written before the group events existed, "1-31" keeps meaning those codes.
  const auto codes = ParseEventCodes("1-31");
  // Stops here on a refused text, since the lines below dereference the optional.
  ASSERT_TRUE(codes);
  EXPECT_EQ(codes->size(), 31u);
  EXPECT_EQ(codes->count(kEventMonitoringStopped), 0u);
  EXPECT_EQ(FormatEventCodes(*codes), "1-31");
  EXPECT_EQ(ParseEventCodes("1-31,121-125"), std::set<int>{}) << "every code is all";
}

TEST(EventSelectionTest, EveryCodeOfTheTableIsAccepted) {
  std::set<int> all;
  for (const EventCodeInfo& info : kEventCodes) {
    EXPECT_EQ(ParseEventCodes(std::to_string(info.code)), std::set<int>{info.code});
    all.insert(info.code);
  }
  // A list of the whole table would parse to the empty set and not equal all, so the lowest code
  // is taken out first.
  all.erase(all.begin());
  EXPECT_EQ(ParseEventCodes(FormatEventCodes(all)), all) << "all but one code stays a list";
}

}  // namespace
}  // namespace korval
