#!/usr/bin/env bash
# The private folders of the tests' private system (scripts/lib/system-namespace.sh): a
# folder kept below the private /tmp (a checkout or build folder under /tmp, where the
# package and pkexec tests read the build) stays the machine's own folder, what the
# namespace writes elsewhere in /tmp stays in the namespace, and a folder outside /tmp is
# left as it is. Skipped (77) where the namespace cannot be made (not root, no unshare).
set -u
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=scripts/lib/system-namespace.sh
source "$here/../lib/system-namespace.sh"

if [ "${1:-}" != inner ]; then
  kept="$(mktemp -d /tmp/cvns-kept.XXXXXX)"
  mkdir -p "$kept/build"
  echo checkout >"$kept/marker"
  echo build >"$kept/build/marker"
  outside="$(mktemp -d /var/tmp/cvns-outside.XXXXXX)"
  echo outside >"$outside/marker"
  # The inner run's status (77: skipped) is this test's; the folders go either way.
  CORVANE_NS_TEST_KEPT="$kept" CORVANE_NS_TEST_OUTSIDE="$outside" bash "$0" inner
  status=$?
  # shellcheck source=scripts/tests/lib.sh
  source "$here/lib.sh"
  if [ "$status" -eq 0 ]; then
    [ "$(cat "$kept/written-inside" 2>/dev/null)" = inside ] ||
      fail "a file written in the kept folder inside is not in the machine's folder"
    [ ! -e "/tmp/cvns-private-$(basename "$kept")" ] || fail "a file of the private /tmp reached the machine's /tmp"
  fi
  rm -rf "$kept" "$outside" "/tmp/cvns-private-$(basename "$kept")"
  [ "$status" -eq 0 ] || exit "$status"
  finish "the private /tmp keeps the folders named and nothing else"
fi

ns_enter "$0" inner
# shellcheck source=scripts/tests/lib.sh
source "$here/lib.sh"
kept="$CORVANE_NS_TEST_KEPT"
outside="$CORVANE_NS_TEST_OUTSIDE"
ns_private_tmp "$kept" "$kept/build" "$outside"
[ "$(cat "$kept/marker" 2>/dev/null)" = checkout ] || fail "the kept folder's file is not seen inside"
[ "$(cat "$kept/build/marker" 2>/dev/null)" = build ] || fail "the kept folder's build folder is not seen inside"
[ "$(cat "$outside/marker" 2>/dev/null)" = outside ] || fail "a folder outside /tmp changed"
[ -z "$(find /tmp -mindepth 1 -maxdepth 1 ! -name "$(basename "$kept")" -print -quit)" ] ||
  fail "the private /tmp holds more than the kept folder: $(ls /tmp)"
echo inside >"$kept/written-inside"
echo private >"/tmp/cvns-private-$(basename "$kept")"
[ "$failures" -eq 0 ] || exit 1
exit 0
