#!/usr/bin/env bash
# Builds and runs every test twice: an optimised build with assertions on
# (Beast reports misuse only through assertions), then an AddressSanitizer +
# UndefinedBehaviorSanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# Both builds sit one folder below the root: with the paths of the compiler
# cache taken relative to it, what both compile alike (the test code that
# drives the binary from outside) is compiled once.
export CCACHE_BASEDIR="$root"

# What the build needs first; what only the tests need (a browser, servers,
# clang for the fuzz targets, the browser test's npm packages) installs
# beside the build of the server's library, which needs none of it.
bash "$root/tools/setup.sh"
test_setup_log=$(mktemp)
trap 'rm -f "$test_setup_log"' EXIT
(
    bash "$root/tools/setup.sh" --tests
    # The browser test drives Debian's Chromium: never let npm fetch a browser.
    (cd "$root/tests/browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
    # The client library's tests: ws, TypeScript and their types.
    (cd "$root/clients/js" && npm ci --no-audit --no-fund)
) >"$test_setup_log" 2>&1 &
test_setup=$!

wait_for_test_setup() {
    [ -n "$test_setup" ] || return 0
    if ! wait "$test_setup"; then
        cat "$test_setup_log" >&2
        echo "installing what the tests need failed" >&2
        exit 1
    fi
    cat "$test_setup_log"
    test_setup=""
}

run_suite() {
    local build=$1
    shift
    cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
    ninja -C "$build" -j"$jobs" simple_server
    wait_for_test_setup
    # Configured again: the tests find the programs just installed.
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
