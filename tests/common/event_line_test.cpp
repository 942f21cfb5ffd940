#include "common/formats/event_line.h"

#include <gtest/gtest.h>

namespace korval {
namespace {

TEST(EventLineTest, SplitsAtTheFirstSeparatorWithTheDesignsPositions) {
  struct Case {
    const char* line;
    const char* name;
    const char* text;
  } cases[] = {
      {"[12:00:01]  UPS-A >>  Power failure", "UPS-A", "Power failure"},
      {"[12:00:01]  Rack 1 >>  a >> b", "Rack 1", "a >> b"},
      {"[12:00:01]   >>  Battery low", "", "Battery low"},  // empty device name
      {"[12:00:01]  UPS-A >>  ", "UPS-A", ""},              // code without a text
      {"no separator here", "", "separator here"},          // from the fourth character
      {"ab", "", ""},
      {"", "", ""},
      {"[1]>>  short", "", "short"},  // ">>" before the 15th character: no name
      {"[12:00:01]  X>>", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const EventLineParts parts = SplitEventLine(c.line);
    EXPECT_EQ(parts.name, c.name);
    EXPECT_EQ(parts.text, c.text);
  }
}

}  // namespace
}  // namespace korval
