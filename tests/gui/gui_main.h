// The harness of the in-process display tests: a real shell whose event loop
// runs on the main thread while the tests run on a worker thread.
#pragma once

#include "shell/shell.h"

namespace fernwick_desktop::testing {

// Initialises GoogleTest, points the web data at a private directory, builds
// the shell from `builder` and runs it; the process ends with the tests'
// status. The builder's setup hook, when it has one, runs first on the main
// thread (an error stops the program as in the real one); then the handle is
// stored in `app` and the tests start.
int run_gui_tests(int argc, char** argv, shell::Builder builder, shell::AppHandle& app);

}  // namespace fernwick_desktop::testing
