// korvalctl service install|start|stop|restart|remove|status: the service
// itself, through the service manager SvcKeeper beside korvalctl.
#pragma once

#include <string>

#include "korvalctl/context.h"

namespace korval::ctl {

// The lines that "korvalctl service --help" adds for these words.
extern const char* const kServiceControlHelp;

bool IsServiceControlWord(const std::string& word);
// Runs SvcKeeper with the word's command word and waits for it, then prints
// the state of the service; kExitFailed when it is not what the word asked for.
int ServiceControlCommand(const Context& ctx, const std::string& word);

}  // namespace korval::ctl
