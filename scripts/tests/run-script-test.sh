#!/usr/bin/env bash
# scripts/run.sh as the administrator runs it, on throwaway state roots, stopped before
# the server starts (CORVANE_RUN_PREPARE_ONLY=1):
#
#   run-script-test.sh BUILD_FOLDER
#
# - a second start with nothing to build runs neither scripts/setup.sh nor the configure
#   step (no "setup:" line, CMakeCache.txt untouched) and builds nothing (no compile or
#   link line; its time is printed, not judged: a loaded machine says nothing of the script);
# - the administrator's account (CORVANE_ADMIN_ACCOUNT) goes on the server key's
#   CanCreate list, and another one named at a later start joins it; one whose
#   password `passwd -S` reports locked gets the advice how to log in (as root only:
#   `passwd -S` of another account needs it);
# - an account that does not exist is refused before anything is written;
# - the port given with --port serves from the very first start (the server is started
#   and reached there: cvlogin identify), CORVANE_PORT changes it on a root that has
#   settings, and a port out of range is refused before anything is written;
# - the state root it made holds nothing another account may read, write or enter (mode
#   bits), and, as root, the account nobody cannot read the registry, the event log, the
#   vault's database or the password file.
set -uo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
export CORVANE_BUILD_DIR="$1"
export CORVANE_RUN_PREPARE_ONLY=1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
server_key='HKLM\Software\Quillmont\Applications\Halvane Tavrell\Corvane'
source "$(dirname "$0")/lib.sh"
run() {  # root, output file, then environment assignments
  local root="$1" out="$2"
  shift 2
  env CORVANE_ROOT="$root" "$@" timeout 300 "$top/scripts/run.sh" >"$out" 2>&1
}

# A locked account, by passwd's own report (root's on a stock Debian machine).
locked=""
if [ "$(id -u)" -eq 0 ]; then
  for a in daemon bin nobody; do
    if [ "$(passwd -S "$a" 2>/dev/null | awk '{print $2}')" = L ]; then locked="$a"; break; fi
  done
fi
admin="${locked:-$(id -un)}"

# The first start on a new root (setup.sh runs when its stamp is missing or old).
if ! run "$work/root" "$work/first.txt" CORVANE_ADMIN_ACCOUNT="$admin"; then
  cat "$work/first.txt"
  fail "the first start failed"
fi
grep -q "is ready; the server is not started" "$work/first.txt" || fail "the first start did not end prepared"
users="$("$CORVANE_BUILD_DIR/bin/cvreg" --root "$work/root" query "$server_key\\CanCreate" /v UsersList |
  sed -n 's/^ *UsersList *REG_MULTI_SZ *//p')"
[ "$users" = "$admin" ] || fail "CanCreate lists '$users', not '$admin'"
if [ -n "$locked" ]; then
  grep -q "run: the password of '$locked' is locked, so cvctl cannot log in as $locked" "$work/first.txt" ||
    fail "no advice for the locked account $locked: $(cat "$work/first.txt")"
  grep -q "CORVANE_ADMIN_ACCOUNT=" "$work/first.txt" || fail "the advice does not name CORVANE_ADMIN_ACCOUNT"
else
  echo "note: not root, the advice for a locked account is not checked"
fi

# What the first start made is this account's alone. Only the root's own modes stand in
# another account's way: the folder above it is open to all.
chmod 0755 "$work"
open_to_others="$(find "$work/root" ! -type l -perm /o=rwx)"
[ -z "$open_to_others" ] || fail "others may use: $(printf '%s' "$open_to_others" | head -5 | tr '\n' ' ')"
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  for f in registry.db eventlog.db vaults/Demo/Demo.sqlite initial-admin-password; do
    if [ ! -e "$work/root/$f" ]; then
      [ "$f" = eventlog.db ] || fail "the first start made no $f"  # no tool may have logged
      continue
    fi
    if setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups cat "$work/root/$f" >/dev/null 2>&1; then
      fail "the account nobody reads $f"
    fi
  done
else
  echo "note: not root (or no setpriv), the files are not tried as another account"
fi

# The second start: nothing to install, configure or build.
cache_before="$(stat -c %Y.%s "$CORVANE_BUILD_DIR/CMakeCache.txt")"
start=$(date +%s%N)
run "$work/root" "$work/second.txt" CORVANE_ADMIN_ACCOUNT="$admin" || fail "the second start failed: $(cat "$work/second.txt")"
took_ms=$((($(date +%s%N) - start) / 1000000))
grep -q '^setup:' "$work/second.txt" && fail "the second start ran setup.sh again"
[ "$(stat -c %Y.%s "$CORVANE_BUILD_DIR/CMakeCache.txt")" = "$cache_before" ] || fail "the second start configured again"
grep -Eq '(Building|Linking) ' "$work/second.txt" && fail "the second start built again: $(grep -E '(Building|Linking) ' "$work/second.txt" | head -3)"
echo "second start: $took_ms ms"

# Another account named on the root that has settings joins the list.
other="$(getent passwd | awk -F: -v a="$admin" '$1 != a {print $1; exit}')"
run "$work/root" "$work/third.txt" CORVANE_ADMIN_ACCOUNT="$other" || fail "the third start failed: $(cat "$work/third.txt")"
users="$("$CORVANE_BUILD_DIR/bin/cvreg" --root "$work/root" query "$server_key\\CanCreate" /v UsersList |
  sed -n 's/^ *UsersList *REG_MULTI_SZ *//p')"
[ "$users" = "$admin\\0$other" ] || fail "CanCreate lists '$users', not '$admin\\0$other'"

# An account that does not exist.
if run "$work/other" "$work/none.txt" CORVANE_ADMIN_ACCOUNT=no-such-account-here; then
  fail "an account that does not exist was taken"
fi
grep -q "there is no system account 'no-such-account-here'" "$work/none.txt" || fail "no reason: $(cat "$work/none.txt")"
[ ! -e "$work/other/registry.db" ] || fail "a refused start wrote settings"

# The port chosen at the first start: the server listens there at once.
port="$(free_port)" || { echo "FAIL: $port"; exit 1; }
: >"$work/port.txt"
env -u CORVANE_RUN_PREPARE_ONLY CORVANE_ADMIN_ACCOUNT="$admin" \
  "$top/scripts/run.sh" --port "$port" --root "$work/port-root" >>"$work/port.txt" 2>&1 &
server_pid=$!
if timeout 300 grep -q -m1 "Started listening on 0.0.0.0:$port" <(tail -n +1 --pid="$server_pid" -f "$work/port.txt"); then
  "$CORVANE_BUILD_DIR/bin/cvlogin" --host 127.0.0.1 --port "$port" --vault none identify >"$work/identify.txt" 2>&1 ||
    fail "cvlogin identify on port $port: $(cat "$work/identify.txt")"
else
  fail "run.sh --port $port did not serve on that port: $(tail -20 "$work/port.txt")"
fi
kill -TERM "$server_pid" 2>/dev/null
wait "$server_pid"
# CORVANE_PORT on a root that has settings changes its port.
run "$work/port-root" "$work/port2.txt" CORVANE_ADMIN_ACCOUNT="$admin" CORVANE_PORT=4242 ||
  fail "a start with CORVANE_PORT failed: $(cat "$work/port2.txt")"
now="$("$CORVANE_BUILD_DIR/bin/cvreg" --root "$work/port-root" query "$server_key" /v ServerPort |
  sed -n 's/^ *ServerPort *REG_DWORD *//p')"
[ "$((now))" -eq 4242 ] || fail "CORVANE_PORT=4242 left ServerPort at $now"
# A port out of range.
if run "$work/bad-port" "$work/bad-port.txt" CORVANE_ADMIN_ACCOUNT="$admin" CORVANE_PORT=70000; then
  fail "the port 70000 was taken"
fi
grep -q "the port must be a number from 1 to 65535, not '70000'" "$work/bad-port.txt" ||
  fail "no reason for the port 70000: $(cat "$work/bad-port.txt")"
[ ! -e "$work/bad-port/registry.db" ] || fail "a refused port wrote settings"

finish "ok"
