#!/usr/bin/env bash
# scripts/run.sh and scripts/test.sh share one build folder (scripts/lib/build.sh):
#
#   shared-build-test.sh
#
# Both scripts run with the stand-in for cmake of lib.sh first on PATH, which records
# each call (and makes a configured folder of nothing for a configure call), on a build
# folder of the test's own, so what is judged is what the scripts ask of cmake, not a
# real build:
# - run.sh configures a new folder with the options test.sh uses, so test.sh after
#   run.sh configures nothing again (a change of options would rebuild every object);
# - CORVANE_JOBS caps the jobs of every build call of both;
# - a build started while the other script's build runs in the folder waits for it
#   (the first build is held open by the stand-in until the test lets it go).
# run.sh stops at its first use of the (missing) programs; that is expected here.
set -uo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
source "$top/scripts/tests/lib.sh"
stand_in_cmake "$work/bin"
export PATH="$work/bin:$PATH" CMAKE_STAND_IN_LOG="$work/cmake.log" CORVANE_BUILD_DIR="$work/build" CORVANE_JOBS=3
export CORVANE_ROOT="$work/root" CORVANE_RUN_PREPARE_ONLY=1
# run.sh checks the packages only when scripts/setup.sh changed since its stamp.
mkdir -p "$work/build"
sha256sum "$top/scripts/setup.sh" | cut -d' ' -f1 >"$work/build/setup.stamp"

# run.sh on a new folder, then test.sh.
"$top/scripts/run.sh" >"$work/run.txt" 2>&1
"$top/scripts/test.sh" -N >"$work/test.txt" 2>&1
configures="$(grep ' start ' "$work/cmake.log" | grep -v -- ' --build ' || true)"
if [ "$(grep -c . <<<"$configures")" -ne 1 ]; then
  fail "cmake configured $(grep -c . <<<"$configures") times (run.sh, then test.sh configured again): $configures"
fi
for option in -DCORVANE_WERROR=ON -DCORVANE_SANITIZE=OFF; do
  grep -q -- " $option" <<<"$configures" || fail "run.sh configured without $option: $configures"
done
builds="$(grep ' start .*--build' "$work/cmake.log")"
[ "$(grep -c . <<<"$builds")" -eq 2 ] || fail "not one build call each: $builds"
while IFS= read -r b; do
  [[ "$b" == *" -j 3"* ]] || fail "a build call ignores CORVANE_JOBS=3: $b"
done <<<"$builds"

# A build while the other script's build runs waits for it.
: >"$work/cmake.log"
mkfifo "$work/hold"
: >"$work/run2.txt"
: >"$work/test2.txt"
CMAKE_STAND_IN_HOLD="$work/hold" "$top/scripts/run.sh" >"$work/run2.txt" 2>&1 &
pids+=($!)
run_pid=$!
if ! timeout 60 grep -q -m1 holding <(tail -n +1 -f "$work/cmake.log"); then
  fail "run.sh's build did not start: $(cat "$work/run2.txt")"
fi
"$top/scripts/test.sh" -N >"$work/test2.txt" 2>&1 &
pids+=($!)
test_pid=$!
if ! timeout 60 grep -q -m1 "another build runs in $work/build" <(tail -n +1 -f "$work/test2.txt"); then
  fail "test.sh did not wait for run.sh's build: $(cat "$work/test2.txt")"
fi
[ "$(grep -c ' start .*--build' "$work/cmake.log")" -eq 1 ] ||
  fail "a second build started beside the first: $(cat "$work/cmake.log")"
echo go >"$work/hold"
wait "$run_pid"
wait "$test_pid"
pids=()
# The log in order: the first build's start, holding, end, then the second's start.
order="$(awk '{print $2}' "$work/cmake.log" | tr '\n' ' ')"
[ "$order" = "start holding end start end " ] || fail "the builds overlapped: $(cat "$work/cmake.log")"

if [ "$failures" -ne 0 ]; then
  echo "--- run.sh:"
  cat "$work/run.txt"
  echo "--- test.sh:"
  cat "$work/test.txt"
fi
finish "ok: run.sh and test.sh configure alike, honour CORVANE_JOBS and build one at a time"
