// The windowed program's entry.
#pragma once

#include "lib.h"
#include "paths.h"

namespace fernwick_desktop::app {

// Takes over this machine's target and the loaded settings. Returns only when
// another instance was asked to show itself (or found, with `background`);
// otherwise the process ends from inside the event loop.
void run_app(lib::TargetHandle target, paths::Prefs prefs, bool background);

}  // namespace fernwick_desktop::app
