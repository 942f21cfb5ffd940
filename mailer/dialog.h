// Herald without an argument: the settings dialog with its 1000 ms timer
// (tn_mail_send.cpp), or, in a build without Qt, a note that it is missing.
#pragma once

namespace korval::mailer {

int RunDialog(int argc, char** argv);

}  // namespace korval::mailer
