#!/usr/bin/env bash
# The README's two commands in order, as root runs them: scripts/run.sh builds, then
# scripts/test.sh runs the tests, some of which start the built programs as another
# account. run.sh's state root is private (mask 027); its build folder must not be:
#
#   build-modes-test.sh BUILD_FOLDER
#
# run.sh runs from this checkout on a build folder and a state root of the test's own,
# with the stand-in for cmake of lib.sh first on PATH, whose build step copies the programs
# run.sh asks for, and the libraries, from BUILD_FOLDER/bin into the new bin/ (cp and
# mkdir make what they make under the mask in force, as the compiler and the linker do):
# nothing is compiled, and run.sh then prepares its state root with the copied programs.
# - run.sh under the caller's mask 022, and under a caller's mask 027: the build folder
#   and bin/ are open to others (o+rx), and every file in bin/ is readable by others;
#   the state root holds nothing another account may read, write or enter;
# - as root, the account nobody runs the built cvreg (it loads libcvplatform.so from
#   bin/), as the tests that run a program as another account do;
# - a build folder that an older run left closed (0750) is opened by the next build.
set -uo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
real_bin="$1/bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
source "$top/scripts/tests/lib.sh"
stand_in_cmake "$work/stub"
export PATH="$work/stub:$PATH" CMAKE_STAND_IN_BIN="$real_bin" CORVANE_RUN_PREPARE_ONLY=1 CORVANE_JOBS=2
export CORVANE_ADMIN_ACCOUNT="$(id -un)"
# The folder above the build folders is open to all: only their own modes are judged.
chmod 0755 "$work"

# run.sh with a build folder and state root of its own; the caller's mask first.
run_with_mask() {  # mask, name
  local mask="$1" name="$2"
  mkdir -p "$work/$name"
  # run.sh checks the packages only when scripts/setup.sh changed since its stamp.
  sha256sum "$top/scripts/setup.sh" | cut -d' ' -f1 >"$work/$name/setup.stamp"
  (umask "$mask"; CORVANE_BUILD_DIR="$work/$name" CORVANE_ROOT="$work/$name-root" \
    timeout 300 "$top/scripts/run.sh" >"$work/$name.txt" 2>&1)
}

# Everything another account needs of a build folder is open to it.
check_open() {  # build folder, what is checked
  local build="$1" what="$2" closed
  [ -x "$build/bin/cvreg" ] || { fail "$what: no bin/cvreg was built: $(ls "$build/bin" 2>&1 | head -5)"; return; }
  closed="$(find "$build" "$build/bin" -maxdepth 0 ! -perm -o=rx)"
  [ -z "$closed" ] || fail "$what: closed to others: $(stat -c '%A %n' $closed | tr '\n' ' ')"
  closed="$(find "$build/bin" -type f ! -perm -o=r)"
  [ -z "$closed" ] || fail "$what: unreadable by others in bin/: $(printf '%s' "$closed" | head -3 | tr '\n' ' ')"
  if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    if ! out="$(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
      env -u LD_LIBRARY_PATH "$build/bin/cvreg" --help 2>&1)"; then
      fail "$what: the account nobody cannot run bin/cvreg: $out"
    fi
  fi
}

for mask in 022 027; do
  if ! run_with_mask "$mask" "mask$mask"; then
    fail "run.sh under the mask $mask failed: $(tail -20 "$work/mask$mask.txt")"
    continue
  fi
  grep -q "is ready; the server is not started" "$work/mask$mask.txt" ||
    fail "run.sh under the mask $mask did not end prepared: $(tail -5 "$work/mask$mask.txt")"
  check_open "$work/mask$mask" "run.sh's build under the caller's mask $mask"
  open_to_others="$(find "$work/mask$mask-root" ! -type l -perm /o=rwx)"
  [ -z "$open_to_others" ] ||
    fail "run.sh's state root is open to others: $(printf '%s' "$open_to_others" | head -3 | tr '\n' ' ')"
  [ -f "$work/mask$mask-root/registry.db" ] || fail "run.sh under the mask $mask made no registry.db"
done

# A build folder an older run left closed is opened by the next build.
chmod -R o-rwx "$work/mask022"
if ! run_with_mask 022 mask022; then
  fail "run.sh on a closed build folder failed: $(tail -20 "$work/mask022.txt")"
fi
grep -q "was closed to other accounts; opening it" "$work/mask022.txt" ||
  fail "run.sh did not say it opened the closed build folder: $(tail -5 "$work/mask022.txt")"
check_open "$work/mask022" "a build folder an older run closed"

if [ "$(id -u)" -ne 0 ]; then
  echo "note: not root, another account's run of the built programs is not tried"
fi
finish "ok: run.sh's build folder is open to other accounts, its state root is not"
