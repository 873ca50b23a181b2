// The one symbol the windowed program's module exports.
#include <utility>

#include "app/app.h"
#include "app_module.h"

extern "C" __attribute__((visibility("default"))) void fernwick_desktop_run_app(
    fernwick_desktop::app_module::Launch* launch) {
  fernwick_desktop::app::run_app(std::move(launch->target), std::move(launch->prefs), launch->background);
}
