#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$top/build}"
"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja -DCORVANE_WERROR=ON >/dev/null
cmake --build "$build"
jobs="$(nproc 2>/dev/null || echo 2)"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "$@"
