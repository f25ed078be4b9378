#!/usr/bin/env bash
# A second run of cmake on a configured build folder must leave every compile command as
# the first run wrote it: a changed command line makes ninja rebuild the object, and
# scripts/run.sh and every IDE run cmake again on a build that is already there.
#
#   reconfigure-test.sh BUILD_FOLDER
#
# Configures the checkout into BUILD_FOLDER (emptied first) as the README does, keeps the
# compile commands, configures again with no arguments (as a plain `cmake -B` does) and
# compares the two command lists.
set -uo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="$1"
rm -rf "$build"
if ! cmake -S "$top" -B "$build" -G Ninja -DCORVANE_WERROR=ON >"$build.log" 2>&1; then
  cat "$build.log"
  echo "FAIL: the first configure run failed"
  exit 1
fi
cp "$build/compile_commands.json" "$build/first-commands.json"
if ! cmake -S "$top" -B "$build" -G Ninja >>"$build.log" 2>&1; then
  cat "$build.log"
  echo "FAIL: the second configure run failed"
  exit 1
fi
if ! diff -u "$build/first-commands.json" "$build/compile_commands.json" >"$build/commands.diff"; then
  changed=$(grep -c '^+ *"command"' "$build/commands.diff")
  head -20 "$build/commands.diff"
  echo "FAIL: the second configure run changed $changed compile commands"
  exit 1
fi
echo "ok: a second configure run keeps all $(grep -c '"command"' "$build/compile_commands.json") compile commands"
rm -rf "$build" "$build.log"
