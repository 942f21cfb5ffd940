// A data root and a program folder of their own per test, and the display
// program's context over them, with a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/formats/command_record.h"
#include "common/formats/display_file.h"
#include "common/gui/message_box.h"
#include "display/context.h"
#include "tests/support/temp_folder.h"

namespace korval::display::testing {

using korval::testing::GetBytes;
using korval::testing::PutBytes;
using korval::testing::TempFolder;

// 2024-01-01 12:00 local time.
inline constexpr DateTime kNoon = 45292.5;

// Lets a test play the kernel's part: PutGroup and PutRecords write a group's files, the test
// drives a page over the shared context, and Record or GetBytes shows what was written back.
// PutGroup comes first, as it creates the group's folder and PutRecords does not. Message box
// answers outlive a fixture, so they are reset at both ends.
class DisplayTest : public ::testing::Test {
 protected:
  // Waiting advances the test clock instead of sleeping, so the 3000 ms limit costs no real time.
  // Both folders end in a slash because file names are simply appended.
  DisplayTest()
      : context{clock,
                (folder / "prog") + "/",
                (folder / "data") + "/",
                ",",
                {},
                {clock, [this](std::chrono::milliseconds time) { clock.Advance(time); },
                 std::chrono::milliseconds(3000)}} {
    std::filesystem::create_directories(context.programFolder);
    std::filesystem::create_directories(context.dataRoot);
    gui::MessageBox::Reset();
  }
  ~DisplayTest() override { gui::MessageBox::Reset(); }

  std::string Root(const std::string& name) const { return context.dataRoot + name; }
  std::string Group(uint16_t port, const std::string& name = "") const {
    return context.GroupFolder(port) + name;
  }
  // The lists pair up by line but may differ in length, which lets a test leave devices unnamed.
  void PutGroup(uint16_t port, const std::vector<std::string>& addresses,
                const std::vector<std::string>& names) {
    std::filesystem::create_directories(Group(port));
    std::string a;
    std::string n;
    for (const std::string& line : addresses)
      a += line + "\r\n";
    for (const std::string& line : names)
      n += line + "\r\n";
    PutBytes(Group(port, "IPList.txt"), a);
    PutBytes(Group(port, "UPSNameList.txt"), n);
  }
  // Takes at most kMaxDevices records; slots past the last one keep their defaults.
  void PutRecords(uint16_t port, const std::vector<DeviceRecord>& records) {
    std::array<DeviceRecord, kMaxDevices> table{};
    for (size_t i = 0; i < records.size(); ++i)
      table[i] = records[i];
    const auto bytes = EncodeDisplayFile(table);
    PutBytes(Group(port, "DisData.Dat"),
             std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // The 8 bytes of a command file as text "05 02 00 ...", or "missing".
  static std::string Record(const std::string& path) {
    if (!std::filesystem::exists(path))
      return "missing";
    const std::string bytes = GetBytes(path);
    std::string text;
    // Unsigned, since a negative char would widen to FFFFFFAB rather than AB.
    for (unsigned char c : bytes) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X", c);
      if (!text.empty())
        text += ' ';
      text += hex;
    }
    return text;
  }

  // Declared before context, whose initialiser uses both folder and clock.
  TempFolder folder;
  ManualClock clock{kNoon};
  DisplayContext context;
};

}  // namespace korval::display::testing
