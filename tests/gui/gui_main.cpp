/*
 * Runs the display tests inside a real shell: it builds an app context from the built-in pages,
 * then wraps the builder's setup hook so that it stores the handle and starts a detached worker
 * that runs every test. The main thread then runs the shell's event loop, and the worker quits the
 * shell with the tests' status.
 */
#include "gui/gui_main.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app_context.h"
#include "page_assets.h"

namespace fernwick_desktop::testing {

int run_gui_tests(int argc, char** argv, shell::Builder builder, shell::AppHandle& app) {
  ::testing::InitGoogleTest(&argc, argv);
  // Web data of the test goes to a private place.
  static char tmpl[] = "/tmp/fernwick-gui-XXXXXX";
  // mkdtemp rewrites the static tmpl in place, so the worker's later remove_all sees the created
  // path; if creation fails, the environment is left unchanged.
  if (char* dir = mkdtemp(tmpl)) {
    setenv("XDG_DATA_HOME", dir, 1);
    setenv("XDG_CACHE_HOME", dir, 1);
    setenv("XDG_CONFIG_HOME", dir, 1);
  }
  auto context = app_context::make_app_context_on_thread(page_assets::builtin_pages());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 1;
  }
  builder.setup = [&app, first = std::move(builder.setup)](const shell::AppHandle& built) -> shell::Outcome {
    if (first) {
      // A failing earlier hook is returned before the handle is stored or any test starts.
      if (auto ready = first(built); !ready) return ready;
    }
    app = built;
    // The tests run off the main thread because the shell's event loop holds it.
    std::thread([] {
      int status = RUN_ALL_TESTS();
      std::error_code ignored;
      std::filesystem::remove_all(tmpl, ignored);
      shell::quit(status);
    }).detach();
    return {};
  };
  auto built = shell::build(std::move(builder), std::move(*context));
  if (!built) {
    std::fprintf(stderr, "shell: %s\n", built.error().c_str());
    return 1;
  }
  shell::run(*built);
}

}  // namespace fernwick_desktop::testing
