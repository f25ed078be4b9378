#!/usr/bin/env bash
# The build step of scripts/fuzz.sh, run as the administrator runs it, in a fuzz build
# folder of its own (the first argument):
#
#   fuzz-build-test.sh BUILD_FOLDER
#
# Three representative targets: StrFileFuzz (the server library's base room, whose code
# clang must compile), UsersFileFuzz (links libQuerrow.so and through it SOCI, whose
# type information the undefined-behaviour checks must not need) and CheckTextsFuzz
# (links the plug-ins libCVCleaner.so and libCVCompressor.so, shared libraries that leave
# the sanitizer runtimes' symbols to the program). Each case runs the
# script and checks its exit status and report; libFuzzer itself then runs every program
# that the script says it built over its seeds, so a program that is missing or not a
# libFuzzer build fails here. A name that is no target stands for a target that does not
# build: the script must say so, fuzz the others all the same and exit 1.
# FUZZ_JOBS (default 2) caps the build's jobs.
set -uo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="$1"
export CORVANE_FUZZ_BUILD_DIR="$build"
export FUZZ_JOBS="${FUZZ_JOBS:-2}"
# Objects compiled in another checkout or build folder are reused from ccache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"

# arguments | exit status | lines the report must hold (";" between them)
cases=(
  "--build-only StrFileFuzz UsersFileFuzz CheckTextsFuzz|0|fuzz: built 3 of 3 targets"
  "1 StrFileFuzz NoSuchFuzz|1|fuzz: NoSuchFuzz: DID NOT BUILD, see the build output above;fuzz: StrFileFuzz: no crash (*;fuzz: NoSuchFuzz: not fuzzed, it did not build"
)

source "$(dirname "$0")/lib.sh"

for row in "${cases[@]}"; do
  IFS='|' read -r args want_rc want_lines <<<"$row"
  read -ra argv <<<"$args"
  echo "=== scripts/fuzz.sh $args"
  log="$(mktemp)"
  "$top/scripts/fuzz.sh" "${argv[@]}" >"$log" 2>&1
  rc=$?
  grep '^fuzz: ' "$log"
  [ "$rc" = "$want_rc" ] || { tail -n 40 "$log"; fail "$args: exit status $rc, expected $want_rc"; }
  IFS=';' read -ra lines <<<"$want_lines"
  for line in "${lines[@]}"; do
    # shellcheck disable=SC2053  # the expected line may end in a pattern
    found=""
    while IFS= read -r got; do
      if [[ "$got" == $line ]]; then found=1; break; fi
    done <"$log"
    [ -n "$found" ] || fail "$args: no line '$line' in the report"
  done
  # A fuzzing run's count of inputs is libFuzzer's own and more than none.
  while IFS= read -r runs; do
    [ "$runs" -gt 0 ] || fail "$args: a target ran no input"
  done < <(sed -n 's/^fuzz: .*: no crash (\([0-9]*\) runs)$/\1/p' "$log")
  # Every program the script built runs its seeds under libFuzzer (-runs=0: the seeds
  # only) and ends cleanly.
  for t in "${argv[@]}"; do
    case "$t" in -*|[0-9]*|NoSuchFuzz) continue ;; esac
    if ! "$build/bin/$t" -runs=0 "$build/fuzz-corpus/$t" >"$log.run" 2>&1; then
      tail -n 20 "$log.run"
      fail "$t does not run its seeds"
    elif ! grep -q '^INFO: Seed: ' "$log.run"; then
      fail "$t is not a libFuzzer program"
    fi
  done
  rm -f "$log" "$log.run"
done

finish "fuzz build test: every case passed"
