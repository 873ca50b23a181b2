#include "app/app.h"

#include "program.h"

namespace fernwick_desktop::app {

void run_app(lib::TargetHandle, paths::Prefs, bool) {
  program::exit_with_message("the window is not available in this build", 1);
}

}  // namespace fernwick_desktop::app
