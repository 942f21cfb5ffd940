/*
 * Keeps the display program's wording as a constant table of key and English text, compiled in, so
 * that both lookups work without opening a file. One function walks the table to hand out its keys
 * in table order, the other walks it again to find the wording of one key. Both give out pointers
 * to string literals, which callers may keep and must not free. The table is never modified, so
 * the calls need no order and no locking.
 */
#include "common/formats/display_texts.h"

namespace korval {
namespace {

// Both members point at string literals, so the table can be constexpr and copying an entry copies
// no text. A wording may hold %1 or %2; they are returned as they stand, to be filled in by
// whoever shows the text.
struct Text {
  const char* key;
  const char* english;
};

// Keys of the display program and their English wording; lang/English.txt
// holds the same texts.
constexpr Text kTexts[] = {
    {"Dsp0", "KORVAL Display"},
    {"Dsp1", "Live view"},
    {"Dsp2", "Events"},
    {"Dsp3", "Charts"},
    {"Dsp4", "Set-up"},
    {"Dsp10", "Name"},
    {"Dsp11", "Address"},
    {"Dsp12", "Kind"},
    {"Dsp13", "State"},
    {"Dsp14", "Input V"},
    {"Dsp15", "Output V"},
    {"Dsp16", "Load %"},
    {"Dsp17", "Charge %"},
    {"Dsp18", "Runtime"},
    {"Dsp19", "Temperature °C"},
    {"Dsp20", "Input Hz"},
    {"Dsp21", "Battery date"},
    {"Dsp22", "Last reply"},
    {"Dsp30", "on utility"},
    {"Dsp31", "on battery"},
    {"Dsp32", "battery low"},
    {"Dsp33", "fault"},
    {"Dsp34", "bypass"},
    {"Dsp35", "link lost"},
    {"Dsp36", "output off"},
    {"Dsp37", "no data"},
    {"Dsp38", "stale"},
    {"Dsp39", "no reply"},
    {"Dsp40", "not identified"},
    {"Dsp41", "agent"},
    {"Dsp42", "SNMP vantrox"},
    {"Dsp43", "SNMP S Agent"},
    {"Dsp44", "%1 s"},
    {"Dsp45", "never"},
    {"Dsp46", "%1 s ago"},
    {"Dsp47", "Group %1"},
    {"Dsp48", "Group %1: no kernel is running, no data"},
    {"Dsp49", "No group is listed yet. Add one under Set-up."},
    {"Dsp50", "Newest events"},
    {"Dsp51", "Group"},
    {"Dsp52", "Device"},
    {"Dsp53", "Day"},
    {"Dsp54", "all devices"},
    {"Dsp55", "whole month"},
    {"Dsp56", "Time"},
    {"Dsp57", "Event"},
    {"Dsp60", "Logging is off for this device: switch its data log on under Set-up."},
    {"Dsp61", "No data log for this day."},
    {"Dsp62", "Choose a device."},
    {"Dsp70", "Groups"},
    {"Dsp71", "Add"},
    {"Dsp72", "Remove"},
    {"Dsp73", "Save"},
    {"Dsp74", "Devices of the group"},
    {"Dsp75", "Up"},
    {"Dsp76", "Down"},
    {"Dsp77", "Device settings"},
    {"Dsp78", "Data log on"},
    {"Dsp79", "Battery replacement date"},
    {"Dsp80", "Pop-ups and language"},
    {"Dsp81", "A pop-up for each new event"},
    {"Dsp82", "Seconds a pop-up stays"},
    {"Dsp83", "Language"},
    {"Dsp84", "as the system"},
    {"Dsp85", "Always English"},
    {"Dsp86", "Mail settings..."},
    {"Dsp87", "Remote command"},
    {"Dsp88", "Send"},
    {"Dsp89", "Argument"},
    {"Dsp90", "self-test"},
    {"Dsp91", "deep battery calibration"},
    {"Dsp92", "battery calibration"},
    {"Dsp93", "abort the test"},
    {"Dsp94", "shutdown"},
    {"Dsp95", "shutdown and restore"},
    {"Dsp96", "sleep"},
    {"Dsp97", "switch the output"},
    {"Dsp98", "scheduled switching of the output"},
    {"Dsp100", "Saved."},
    {"Dsp101", "Not a group port (1 to 65535): %1"},
    {"Dsp102", "Not a dotted IPv4 address (such as 192.168.1.20): %1"},
    {"Dsp103", "Cannot use the name %1: %2"},
    {"Dsp104", "This command can switch off the load of %1. Send it?"},
    {"Dsp105", "Could not save: %1"},
    {"Dsp106", "Group %1 is listed already."},
    {"Dsp107", "A group holds at most 64 devices."},
    {"Dsp108", "The address %1 is listed already."},
    {"Dsp109", "Choose a group first."},
    {"Dsp110", "The command was posted."},
    {"Dsp111", "The mail settings program could not be started."},
    {"Dsp112", "The battery date must lie between 1900-01-01 and 2079-06-04."},
    {"Dsp113", "A language name holds only letters, digits, \"_\" and \"-\"."},
    {"Dsp114", "The argument of this command is a number from 0 to %1."},
    {"Dsp115",
     "The service removes the folders of the groups no longer listed (%1) with their logs and "
     "settings. Save?"},
    {"Dsp116", "Maker"},
    {"Dsp117", "Model"},
    {"Dsp118", "A maker or model holds at most 64 bytes and no control characters: %1"},
};

}  // namespace

// Copies just the pointers into a new vector: the vector belongs to the caller, the characters do
// not. The order is that of the table, so Dsp4 is followed by Dsp10.
std::vector<const char*> DisplayKeys() {
  std::vector<const char*> keys;
  for (const Text& text : kTexts)
    keys.push_back(text.key);
  return keys;
}

// A linear, case-sensitive search in which the first match wins, so a key entered twice would show
// its earlier wording.
const char* DisplayEnglishText(std::string_view key) {
  for (const Text& text : kTexts) {
    // Compares the whole key by content, so "Dsp1" does not match "Dsp10", and the caller's key
    // needs no terminating null.
    if (key == text.key)
      return text.english;
  }
  // Reached when no entry matched; the pointer is still non-null, so it can be shown or copied
  // directly.
  return "";
}

}  // namespace korval
