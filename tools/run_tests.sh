#!/usr/bin/env bash
# Builds and runs every test twice: an optimised build with assertions on
# (Beast reports misuse only through assertions), then an AddressSanitizer +
# UndefinedBehaviorSanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$root/tools/setup.sh" --tests
# The browser test drives Debian's Chromium: never let npm fetch a browser.
(cd "$root/tests/browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)

run_suite() {
    local build=$1
    shift
    cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
    ninja -C "$build" -j"$jobs"
    (cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 180)
}

echo "== optimised build, assertions on"
run_suite "$root/build-test" -DCMAKE_BUILD_TYPE=Release -DSIMPLE_SERVER_ASSERTS=ON

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Release -DSIMPLE_SERVER_SANITIZE=ON -DSIMPLE_SERVER_ASSERTS=ON
