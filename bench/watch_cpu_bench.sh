#!/usr/bin/env bash
# Builds and runs the watch CPU benchmark under Xvfb with a private D-Bus
# session, with the display tests' WebKit settings:
#   bench/watch_cpu_bench.sh [build-dir] [--seconds N] [--warmup N] [--only hidden|shown]
# (default build-dir: build; 60 s measured after a 10 s warm-up, four times).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build=$1; shift; fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
cmake --build "$build" --target watch_cpu_bench >&2
export WEBKIT_DISABLE_COMPOSITING_MODE=1
if [ "$(id -u)" = 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
# The accessibility registry, started on the private bus, greets on standard output.
xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- "$build/bench/watch_cpu_bench" "$@" |
  { grep -v '^SpiRegistry daemon' || true; }
