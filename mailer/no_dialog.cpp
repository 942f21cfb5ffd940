// Herald built without the Qt programs: the mail modes only.
#include <cstdio>

#include "mailer/dialog.h"

namespace korval::mailer {

int RunDialog(int, char**) {
  std::fprintf(stderr,
               "Herald: this build has no settings dialog; \"Herald 1\" and \"Herald 0\" send "
               "mail\n");
  return 2;
}

}  // namespace korval::mailer
