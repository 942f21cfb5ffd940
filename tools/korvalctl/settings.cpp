// korvalctl settings: the [Main] keys of "KORVALManager.ini" that the outside
// display program owns: the language choice (DefLang, Language) and the event
// pop-ups (PopMsg, PopTime). The rest of the file ([Email] with its password)
// is kept as it is and never shown.
#include <cctype>
#include <ostream>

#include "common/files.h"
#include "common/ini_file.h"
#include "tools/korvalctl/context.h"
#include "tools/korvalctl/validate.h"

namespace korval::ctl {
namespace {

constexpr const char* kSettingsHelp = R"(usage: korvalctl settings show
       korvalctl settings set KEY VALUE

The language and pop-up keys of [Main] in "KORVALManager.ini" of the data root.
Kernels read the language at their start; the tray manager reads all four.

  DefLang    name of the language file without ".txt" (English, Chinese,
             Russian, Chinese_s); empty: chosen by the system language
  Language   1 forces English whatever DefLang says
  PopMsg     1 shows a pop-up window for each new event
  PopTime    seconds a pop-up window stays open
)";

constexpr const char* kManagerIni = "KORVALManager.ini";

// One setting that the command may touch. isText selects both the check and the way of storing in
// "set"; fallback is what "show" prints when the key is absent, and it is not written to the file.
struct Key {
  const char* name;
  bool isText;
  const char* fallback;
};

constexpr Key kKeys[] = {{"DefLang", true, ""},
                         {"Language", false, "0"},
                         {"PopMsg", false, "0"},
                         {"PopTime", false, "10"}};

// Compares without regard to case. The casts matter because std::tolower is undefined for negative
// char values, which bytes above 0x7F can be.
bool SameLetters(const std::string& a, const char* b) {
  const std::string other(b);
  if (a.size() != other.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(other[i]))) {
      return false;
    }
  }
  return true;
}

// DefLang becomes part of a file name in every program folder, so it may only
// name a file there: letters, digits, "_" and "-".
bool IsLanguageName(const std::string& value) {
  // An empty value passes, since the loop has nothing to refuse; that is how the choice goes back
  // to the system language.
  if (value.size() > 64)
    return false;
  for (char c : value) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

}  // namespace

// Loads the file before looking at the action, so an unreadable file is reported even for an
// unknown action. "set" changes the loaded copy and writes it back only after the value has passed
// its check; a refused value leaves the file untouched.
int SettingsCommand(const Context& ctx, Args& args) {
  if (args.WantsHelp()) {
    ctx.out() << kSettingsHelp;
    return kExitOk;
  }
  if (args.empty()) {
    ctx.err() << kSettingsHelp;
    return kExitUsage;
  }
  const std::string action = args.take();
  const std::string path = files::Resolve(ctx.dataRoot, kManagerIni);
  IniFile ini;
  if (!ini.Load(path))
    return Failed(ctx, "cannot read " + path);
  if (action == "show") {
    if (!args.empty())
      return Usage(ctx, "usage: settings show");
    for (const Key& key : kKeys) {
      ctx.out() << key.name << "=" << Printable(ini.GetString("Main", key.name, key.fallback))
                << "\n";
    }
    return kExitOk;
  }
  if (action != "set") {
    return Usage(ctx,
                 "unknown settings action \"" + Printable(action) + "\" (see settings --help)");
  }
  if (args.left() != 2)
    return Usage(ctx, "usage: settings set KEY VALUE");
  const std::string name = args.take();
  const std::string value = args.take();
  for (const Key& key : kKeys) {
    if (!SameLetters(name, key.name))
      continue;
    if (key.isText) {
      if (!IsLanguageName(value)) {
        return Usage(ctx, "DefLang takes a language name of letters, digits, \"_\" and \"-\"");
      }
      // Stored under the table's spelling, not the typed one: "deflang" still sets DefLang.
      ini.SetString("Main", key.name, value);
    } else {
      // The limit is 2147483647, the largest value of a signed 32-bit integer.
      const auto number = ParseNumber(value, 0x7FFFFFFF);
      if (!number)
        return Usage(ctx, std::string(key.name) + " takes a whole number");
      ini.SetInt("Main", key.name, *number);
    }
    // Reached only for the key that matched, and both outcomes return, so a call writes the file
    // at most once.
    if (!ini.Save(path))
      return Failed(ctx, "cannot write " + path);
    return kExitOk;
  }
  // The loop ends without returning only when no name matched.
  return Usage(ctx, "unknown key \"" + Printable(name) + "\" (DefLang, Language, PopMsg, PopTime)");
}

}  // namespace korval::ctl
