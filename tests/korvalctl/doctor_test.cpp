// korvalctl doctor's note on an [Email] Events list that leaves out the group
// events: a note, never a finding, so the exit status stays what the data
// root's files make it.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "tests/korvalctl/ctl_fixture.h"

namespace korval::ctl::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DoctorTest : public CtlTest {};

TEST_F(DoctorTest, AnEventsListWithoutTheGroupEventsIsNotedAndChangesNoExitStatus) {
  Group();
  PutBytes(root_ + "KORVALManager.ini", "[Email]\r\nEnable=1\r\n");
  const int plain = Ctl({"doctor"}).code;  // the temporary folder's own modes decide it
  const struct {
    const char* events;
    const char* missing;  // nullptr: no note
  } cases[] = {
      {"", nullptr},
      {"all", nullptr},
      {"1-31", "121-125"},
      {"1-31,121-125", nullptr},
      {"1-7, 121", "122-125"},
      {"1-31,121-123,125", "124"},
      {"not a list", nullptr},  // the mail settings tell that one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.events);
    PutBytes(root_ + "KORVALManager.ini",
             std::string("[Email]\r\nEnable=1\r\nEvents=") + c.events + "\r\n");
    const Result text = Ctl({"doctor"});
    EXPECT_EQ(text.code, plain) << "a note is no finding";
    const Result json = Ctl({"doctor", "--json"});
    const auto notes = nlohmann::json::parse(json.out).at("notes");
    if (!c.missing) {
      EXPECT_THAT(text.out, Not(HasSubstr("note:")));
      EXPECT_TRUE(notes.empty());
      continue;
    }
    EXPECT_THAT(text.out, HasSubstr(std::string("note: [Email] Events \"") + c.events +
                                    "\" leaves out the group events " + c.missing + ":"));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_THAT(notes[0].get<std::string>(), HasSubstr(c.missing));
  }
}

}  // namespace
}  // namespace korval::ctl::testing
