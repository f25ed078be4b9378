#!/usr/bin/env bash
# scripts/fuzz.sh's arguments are checked before anything is installed, configured or
# built:
#
#   fuzz-arguments-test.sh
#
# Each row runs the script with the stand-in for cmake of lib.sh first on PATH, which
# records any call, and a build folder that does not exist: the exit status and a line of
# the output must be what the row says, and neither cmake nor the build folder may have
# been touched.
set -uo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
source "$top/scripts/tests/lib.sh"
stand_in_cmake "$work/stub"

# arguments | FUZZ_JOBS | exit status | a line the output must hold
cases=(
  "--help||0|scripts/fuzz.sh --build-only [target...]"
  "-h||0|--help prints this and does nothing else."
  "-x||2|fuzz: unknown option '-x'"
  "--sanitize StrFileFuzz||2|fuzz: unknown option '--sanitize'"
  "0||2|fuzz: the seconds must be a whole number from 1 up, not '0'"
  "007||2|fuzz: the seconds must be a whole number from 1 up, not '007'"
  "99999999999||2|fuzz: the seconds must be a whole number from 1 up, not '99999999999'"
  "1x||2|fuzz: the seconds must be a whole number from 1 up, not '1x'"
  "30s StrFileFuzz||2|fuzz: the seconds must be a whole number from 1 up, not '30s'"
  "1.5||2|fuzz: the seconds must be a whole number from 1 up, not '1.5'"
  "StrFileFuzz 30||2|fuzz: '30' is not a target's name (the seconds go first, before the targets)"
  "5 StrFileFuzz --help||2|fuzz: unknown option '--help' (options go first)"
  "5 StrFileFuzz|0|2|fuzz: FUZZ_JOBS must be a whole number from 1 up, not '0'"
  "--build-only|x|2|fuzz: FUZZ_JOBS must be a whole number from 1 up, not 'x'"
)
for row in "${cases[@]}"; do
  IFS='|' read -r args jobs want_rc want_line <<<"$row"
  read -ra argv <<<"$args"
  rm -f "$work/cmake.log"
  env PATH="$work/stub:$PATH" CMAKE_STAND_IN_LOG="$work/cmake.log" CORVANE_FUZZ_BUILD_DIR="$work/build" ${jobs:+FUZZ_JOBS="$jobs"} \
    timeout 60 bash "$top/scripts/fuzz.sh" "${argv[@]}" >"$work/out.txt" 2>&1
  rc=$?
  [ "$rc" -eq "$want_rc" ] || fail "fuzz.sh $args: exit $rc, not $want_rc: $(head -5 "$work/out.txt")"
  grep -qF -- "$want_line" "$work/out.txt" || fail "fuzz.sh $args: no line '$want_line' in: $(head -5 "$work/out.txt")"
  [ ! -e "$work/cmake.log" ] || fail "fuzz.sh $args ran cmake: $(cat "$work/cmake.log")"
  [ ! -e "$work/build" ] || fail "fuzz.sh $args made its build folder"
  grep -q '^setup:' "$work/out.txt" && fail "fuzz.sh $args ran setup.sh"
done
finish "ok: ${#cases[@]} argument cases"
