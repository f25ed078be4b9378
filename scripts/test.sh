#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#
#   ./scripts/test.sh [--sanitize] [ctest arguments...]
#
# --sanitize builds in a folder of its own (build-asan beside build) with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test with options
# that make any finding (memory error, undefined behaviour, leak at exit) end the
# program with a failure, so the test that met it fails. Programs the tests start
# inherit the same options. Every other argument goes to ctest.
# CORVANE_JOBS caps the parallel build and test jobs (default: the number of cores).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$top/build}"
sanitize=OFF
ctest_args=()
for arg in "$@"; do
  if [ "$arg" = "--sanitize" ]; then sanitize=ON; else ctest_args+=("$arg"); fi
done
if [ "$sanitize" = ON ]; then
  build="$build-asan"
  # Ours first, so that options already in the environment win.
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export LSAN_OPTIONS="report_objects=1:suppressions=$top/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
fi
"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja -DCORVANE_WERROR=ON -DCORVANE_SANITIZE="$sanitize" >/dev/null
jobs="${CORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}"
