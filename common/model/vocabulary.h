// The words a person reads about a device, the same in every program: the
// state, the kind, the units of the readings and the forms of the numbers.
// korvalctl, the display program, the tray manager, the bridge's API
// ("stateText", "kindText") and its web page (through the API's texts) all
// take them from here and from the language files, so that one device reads
// alike wherever it is shown. Machine names (the API's "onBattery") are not
// words: they stay with their readers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/model/device_state.h"

namespace korval {

// The text of a language key in the reader's chosen language file; empty
// when the file lacks it. An empty function: English.
using WordSource = std::function<std::string(const char* key)>;

// The text of a key from words, or its English (common/formats/display_texts.h)
// where words have none.
std::string Word(const char* key, const WordSource& words = {});

// The language key of a device's state: the state's own (LookOf), except that
// a device whose kernel runs but that has not answered once since the
// kernel's start (neverAnswered: the record of the fresh display file, as
// read, holds no reply; a watching reader may know it from before) reads
// "no reply" rather than "link lost".
const char* StateWordKey(DeviceState state, bool neverAnswered);
std::string StateWord(DeviceState state, bool neverAnswered, const WordSource& words = {});

// The language key and the words of a device kind (the record's DeviceKind):
// "agent", "SNMP vantrox", "SNMP S Agent"; any other byte "not identified".
const char* KindWordKey(uint8_t kind);
std::string KindWord(uint8_t kind, const WordSource& words = {});

// The units of the readings, as every program writes them after a number.
inline constexpr const char* kUnitVolts = "V";
inline constexpr const char* kUnitHertz = "Hz";
inline constexpr const char* kUnitPercent = "%";
inline constexpr const char* kUnitCelsius = "°C";
inline constexpr const char* kUnitSeconds = "s";  // machine readers' run time

// Run time left as a person reads it: h:mm ("0:29" for 1797 s, "2:05"), and
// only under a minute the seconds ("45 s", the language's form of key Dsp44).
// Never bare seconds.
std::string RuntimeText(unsigned seconds, const WordSource& words = {});

}  // namespace korval
