// The display program's one reading of "UserPath.dat": the context of its
// pages and the data root whose owner it works as are the same.
#include "tests/display/display_fixture.h"

namespace korval::display::testing {
namespace {

TEST(DisplayContextTest, AnEmptyUserPathGivesTheSharedDataFolderAsAMissingOneDoes) {
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: no file
    const char* root;   // below the test's folder
    const char* separator;
  } cases[] = {
      {"missing", nullptr, "shared/", ";"},
      {"empty", "", "shared/", ","},
      {"named without its closing slash", "data\r\n|", "data/", "|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string program = folder / "program/";
    std::filesystem::create_directories(program);
    std::string bytes = c.bytes == nullptr ? "" : c.bytes;
    if (bytes.starts_with("data"))
      bytes = folder.path() + bytes;
    if (c.bytes != nullptr)
      PutBytes(program + "UserPath.dat", bytes);
    ManualClock clock{kNoon};
    const ResolvedDataRoot found = FindDataRoot(program, folder / "shared/", ';');
    const DisplayContext context = MakeContext(clock, program, folder / "shared/", ';', 1033);
    EXPECT_EQ(found.dataRoot, folder / c.root);
    EXPECT_EQ(context.dataRoot, found.dataRoot);
    EXPECT_EQ(context.listSeparator, c.separator);
    EXPECT_EQ(context.GroupFolder(7001), folder / c.root + "7001/");
  }
}

}  // namespace
}  // namespace korval::display::testing
