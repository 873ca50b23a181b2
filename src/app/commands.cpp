#include "app/commands.h"

namespace fernwick_desktop::commands {

shell::Dispatch dispatch_command(const shell::AppHandle&, shell::CommandCall, shell::Reply) {
  return shell::Dispatch::NotHandled;
}

}  // namespace fernwick_desktop::commands
