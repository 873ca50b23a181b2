// The page commands: the dispatcher the shell hands every admitted call of
// the program's own commands.
#pragma once

#include "shell/shell.h"

namespace fernwick_desktop::commands {

shell::Dispatch dispatch_command(const shell::AppHandle& app, shell::CommandCall call, shell::Reply reply);

}  // namespace fernwick_desktop::commands
