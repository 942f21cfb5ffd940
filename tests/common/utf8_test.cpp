#include "common/base/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace korval {
namespace {

// The edges of each sequence length, and every way a sequence is no UTF-8.
TEST(Utf8Test, SequencesEndWhereValidUtf8EndsAndNowhereElse) {
  struct Case {
    std::string bytes;
    size_t length;  // 0: no valid sequence at the start
    uint32_t codePoint;
  } cases[] = {
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEF\xBF\xBD", 3, 0xFFFD},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\x80", 0, 0},                  // a continuation byte alone
      {"\xC0\xAF", 0, 0},              // overlong
      {"\xE0\x9F\xBF", 0, 0},          // overlong
      {"\xF0\x8F\xBF\xBF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},          // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},      // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0, 0},  // no lead byte of UTF-8
      {"\xE2\x82", 0, 0},              // cut short
      {"\xE2\x28\xA1", 0, 0},          // a continuation missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    uint32_t point = 0;
    EXPECT_EQ(Utf8Sequence(c.bytes, 0, point), c.length);
    EXPECT_EQ(IsValidUtf8(c.bytes), c.length == c.bytes.size());
    if (c.length != 0) {
      EXPECT_EQ(point, c.codePoint);
      EXPECT_EQ(Utf8Size(point), c.length);
      std::string again;
      AppendUtf8(again, point);
      EXPECT_EQ(again, c.bytes);
    }
  }
}

}  // namespace
}  // namespace korval
