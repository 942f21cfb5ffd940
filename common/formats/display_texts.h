// The display program's texts, the "Dsp" keys of the language files, with the
// English wording built in for each. The display program shows them; the
// bridge's web page shows some of them too, so that both name things alike.
#pragma once

#include <string_view>
#include <vector>

namespace korval {

// Every key of the display program, in the order of lang/English.txt.
std::vector<const char*> DisplayKeys();

// The built-in English wording of a key (empty for a key that is not one of them).
const char* DisplayEnglishText(std::string_view key);

}  // namespace korval
