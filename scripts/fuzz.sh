#!/usr/bin/env bash
# Fuzzes the parsers of outside bytes under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer:
#
#     scripts/fuzz.sh [seconds] [target...]
#     scripts/fuzz.sh --build-only [target...]
#     scripts/fuzz.sh --help
#
# Builds the fuzz targets with clang 16 in their own build folder (CORVANE_FUZZ_BUILD_DIR,
# default ./build-fuzz), then runs each target that built (default: every target
# registered with corvane_add_fuzzer) for the given time (default 60 s), at most
# FUZZ_JOBS (default 4) at once. A target that does not build is reported and the
# others are fuzzed all the same. Each target starts from its seed corpus and keeps what
# it finds in <build>/fuzz-work/<target>/ for the next run; crashing inputs land in
# <build>/fuzz-crashes/<target>/ and logs in <build>/fuzz-logs/. A crashing input is
# replayed with `<build>/bin/<target> <file>`. --build-only builds and reports, and
# fuzzes nothing. --help prints this and does nothing else. Exits 1 when any target did
# not build or found a crash, 2 on arguments it cannot take (checked before anything is
# installed or built): an option it does not know, seconds that are not a whole number
# from 1 up (a first argument that begins with a digit is the seconds: "1x" is refused,
# not taken for a target), a target after the seconds that begins with a digit, a
# FUZZ_JOBS that is not one.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANE_FUZZ_BUILD_DIR:-$top/build-fuzz}"
usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
}
refuse() {
  echo "fuzz: $*" >&2
  echo "usage: $0 [seconds] [target...] | --build-only [target...] | --help" >&2
  exit 2
}
build_only=""
seconds=60
# A first argument that begins with a digit is the seconds (every target's name begins
# with a letter), so that "1x" or "5s" is refused as seconds, not sought as a target.
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  --build-only) build_only=1; seconds=0; shift ;;
  -*) refuse "unknown option '$1'" ;;
  [0-9]*)
    [[ "$1" =~ ^[1-9][0-9]{0,8}$ ]] || refuse "the seconds must be a whole number from 1 up, not '$1'"
    seconds="$1"
    shift
    ;;
  *) ;;  # no seconds given: the arguments are targets
esac
for t in "$@"; do
  case "$t" in
    -*) refuse "unknown option '$t' (options go first)" ;;
    [0-9]*) refuse "'$t' is not a target's name (the seconds go first, before the targets)" ;;
  esac
done
jobs="${FUZZ_JOBS:-4}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || refuse "FUZZ_JOBS must be a whole number from 1 up, not '$jobs'"

"$top/scripts/setup.sh"
# Clang 16: Debian's default clang (14) has no std::source_location with the system's
# C++ library, which the server library uses. A build folder set up before with another
# compiler is set up anew (CMake would otherwise drop its cache and with it the options).
cc="$(command -v clang-16)"
cxx="$(command -v clang++-16)"
if [ -f "$build/CMakeCache.txt" ] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=$cxx\$" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
CC="$cc" CXX="$cxx" cmake -S "$top" -B "$build" -G Ninja -DCORVANE_FUZZ=ON >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Every target that corvane_add_fuzzer registered (their tests carry the label fuzz).
  mapfile -t targets < <(ctest --test-dir "$build" -N -L '^fuzz$' | sed -n 's/^ *Test *#[0-9]*: *//p')
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets found" >&2
  exit 2
fi
cmake --build "$build" --parallel "$jobs" --target fuzz_corpus

# All targets in one build first (keeping on past a failure, so that the others still
# build in parallel); when that fails, each target on its own, to tell which did not
# build. A target that did not build is not fuzzed: its program may be stale or missing.
built=()
unbuilt=()
if cmake --build "$build" --parallel "$jobs" --target "${targets[@]}" -- -k 0; then
  built=("${targets[@]}")
else
  for t in "${targets[@]}"; do
    if cmake --build "$build" --parallel "$jobs" --target "$t"; then built+=("$t"); else unbuilt+=("$t"); fi
  done
fi
for t in "${unbuilt[@]}"; do
  echo "fuzz: $t: DID NOT BUILD, see the build output above"
done
if [ -n "$build_only" ]; then
  echo "fuzz: built ${#built[@]} of ${#targets[@]} targets"
  if [ ${#unbuilt[@]} -eq 0 ]; then exit 0; fi
  exit 1
fi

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

echo "fuzz: ${built[*]} for ${seconds}s each, ${jobs} at once; crashes go to $build/fuzz-crashes/"
failed=()
for t in "${built[@]}"; do
  rm -f "$build/fuzz-logs/$t.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (set +e; run_target "$t") &
done
wait
for t in "${built[@]}"; do
  if [ "$(cat "$build/fuzz-logs/$t.rc" 2>/dev/null)" = 0 ]; then
    echo "fuzz: $t: no crash ($(grep -ho 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-logs/$t.log" | grep -o '[0-9]*$' || echo '?') runs)"
  else
    echo "fuzz: $t: CRASH, see $build/fuzz-logs/$t.log and $build/fuzz-crashes/$t/"
    failed+=("$t")
  fi
done
for t in "${unbuilt[@]}"; do
  echo "fuzz: $t: not fuzzed, it did not build"
done
[ ${#failed[@]} -eq 0 ] && [ ${#unbuilt[@]} -eq 0 ]
