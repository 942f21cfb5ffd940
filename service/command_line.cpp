/*
 * Turns the argument words into three independent flags: order and repeats make no difference, and
 * words naming both "INSTALL" and "UNINSTALL" set both flags, which leaves the choice to the
 * caller.
 */
#include "service/command_line.h"

namespace korval::service {
namespace {

// ASCII letters only, so no locale changes what a switch is.
bool SameLetters(const std::string& word, const char* name) {
  size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    if (i >= word.size())
      return false;
    char c = word[i];
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    if (c != name[i])
      return false;
  }
  // A longer word fails here: "INSTALLER" matches all 7 letters of "INSTALL", but its size is 9.
  return i == word.size();
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  for (const auto& word : arguments) {
    if (word.size() < 2 || (word[0] != '/' && word[0] != '-'))
      continue;
    const std::string name = word.substr(1);
    if (SameLetters(name, "INSTALL"))
      line.install = true;
    else if (SameLetters(name, "UNINSTALL"))
      line.uninstall = true;
    else if (SameLetters(name, "SILENT"))
      line.silent = true;
  }
  return line;
}

}  // namespace korval::service
