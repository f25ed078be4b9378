#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it in the foreground on a state
# root in the working folder (./state unless CORVANE_ROOT says otherwise).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$top/build}"
"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build"
export CORVANE_ROOT="${CORVANE_ROOT:-$PWD/state}"
mkdir -p "$CORVANE_ROOT"
exec "$build/bin/CorvaneService" -Service "$@"
