// The harness of the in-process display tests: a real shell whose event loop
// runs on the main thread while the tests run on a worker thread.
#pragma once

#include "shell/shell.h"

namespace fernwick_desktop::testing {

// Initialises GoogleTest, points the web data at a private directory, builds
// the shell from `builder` (its setup hook is replaced: it stores the handle
// in `app` and starts the tests) and runs it; the process ends with the
// tests' status.
int run_gui_tests(int argc, char** argv, shell::Builder builder, shell::AppHandle& app);

}  // namespace fernwick_desktop::testing
