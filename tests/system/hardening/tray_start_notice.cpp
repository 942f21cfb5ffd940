// The file steps of the tray manager's start: the data root from
// "UserPath.dat" of the program folder (argv[1]), then the start notice in
// "Cmd.Dat".
#include <cstdio>
#include <exception>

#include "tray/startup.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tray_start_notice PROGRAM_FOLDER/\n");
    return 2;
  }
  try {
    const korval::tray::DataRoot root = korval::tray::FindDataRoot(argv[1], "/nonexistent/", ',');
    korval::tray::PostStartNotice(root.dataRoot);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tray_start_notice: %s\n", e.what());
    return 1;
  }
  return 0;
}
