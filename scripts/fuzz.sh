#!/usr/bin/env bash
# Fuzzes the parsers of outside bytes under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer:
#
#     scripts/fuzz.sh [seconds] [target...]
#
# Builds the fuzz targets with clang in their own build folder (CORVANE_FUZZ_BUILD_DIR,
# default ./build-fuzz), then runs each target (default: every target registered with
# corvane_add_fuzzer) for the given time (default 60 s), at most FUZZ_JOBS (default 4)
# at once. Each target starts from its seed corpus and keeps what it finds in
# <build>/fuzz-work/<target>/ for the next run; crashing inputs land in
# <build>/fuzz-crashes/<target>/ and logs in <build>/fuzz-logs/. A crashing input is
# replayed with `<build>/bin/<target> <file>`. Exits 1 when any target found a crash.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANE_FUZZ_BUILD_DIR:-$top/build-fuzz}"
seconds="${1:-60}"
shift || true
jobs="${FUZZ_JOBS:-4}"

"$top/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCORVANE_FUZZ=ON >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Every target that corvane_add_fuzzer registered (their tests carry the label fuzz).
  mapfile -t targets < <(ctest --test-dir "$build" -N -L '^fuzz$' | sed -n 's/^ *Test *#[0-9]*: *//p')
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets found" >&2
  exit 2
fi
cmake --build "$build" --parallel "$jobs" --target fuzz_corpus "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/fuzz-logs"

run_target() {
  local t="$1"
  local work="$build/fuzz-work/$t" crashes="$build/fuzz-crashes/$t"
  mkdir -p "$work" "$crashes"
  # -timeout: one input taking longer is a hang; -rss_limit_mb / -malloc_limit_mb: an
  # allocation this large from a small input is a bug too.
  "$build/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "$build/fuzz-corpus/$t" \
    >"$build/fuzz-logs/$t.log" 2>&1
  echo $? >"$build/fuzz-logs/$t.rc"
}

echo "fuzz: ${targets[*]} for ${seconds}s each, ${jobs} at once; crashes go to $build/fuzz-crashes/"
failed=()
for t in "${targets[@]}"; do
  rm -f "$build/fuzz-logs/$t.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (set +e; run_target "$t") &
done
wait
for t in "${targets[@]}"; do
  if [ "$(cat "$build/fuzz-logs/$t.rc" 2>/dev/null)" = 0 ]; then
    echo "fuzz: $t: no crash ($(grep -ho 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-logs/$t.log" | grep -o '[0-9]*$' || echo '?') runs)"
  else
    echo "fuzz: $t: CRASH, see $build/fuzz-logs/$t.log and $build/fuzz-crashes/$t/"
    failed+=("$t")
  fi
done
[ ${#failed[@]} -eq 0 ]
