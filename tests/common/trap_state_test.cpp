/*
 * Takes the trap counters through their JSON text and through a file in a temporary root, and
 * feeds the decoder texts it must reject or repair. Text that is not a JSON object yields no
 * value, while an object with odd members yields whatever of it is usable.
 */
#include "common/formats/trap_state.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace korval {
namespace {

TEST(TrapStateFileTest, RoundTripsAndReadsOddTextsSafely) {
  TrapState state;
  state.updated = 46391.25;
  state.groups = {{7001, 3, 1, 2}, {65535, 0, 0, 0}};
  state.unlisted = 9;
  const auto back = DecodeTrapState(EncodeTrapState(state));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->groups, state.groups);
  EXPECT_EQ(back->unlisted, 9u);
  EXPECT_DOUBLE_EQ(back->updated, 46391.25);

  EXPECT_FALSE(DecodeTrapState("not json"));
  EXPECT_FALSE(DecodeTrapState("[1,2]"));
  // Groups outside 1..65535, or without a number, are left out; counts that
  // are not whole numbers read as 0.
  const auto odd = DecodeTrapState(
      R"({"groups":[{"group":0},{"group":70000},{"group":"7001"},{"group":7002,"received":-4,"polls":2}]})");
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->groups.size(), 1u);
  // The -4 received and the count that is absent both read as 0; the valid polls value 2 is kept.
  EXPECT_EQ(odd->groups[0], (TrapGroupCounts{7002, 0, 0, 2}));
  EXPECT_EQ(odd->unlisted, 0u);

  korval::testing::TempFolder root;
  EXPECT_FALSE(ReadTrapState(root.path()));
  ASSERT_TRUE(WriteTrapState(root.path(), state));
  ASSERT_TRUE(ReadTrapState(root.path()));
  EXPECT_EQ(ReadTrapState(root.path())->groups, state.groups);
}

}  // namespace
}  // namespace korval
