#!/usr/bin/env bash
# A refused log-in of a system account says which check refused it, on the installed
# layout with the installed PAM service (/etc/pam.d/corvane: pam_unix) and the real
# /etc/shadow:
#
#   system-login-refusal-test.sh BUILD_FOLDER SOURCE_FOLDER PREFIX LIBRARY_FOLDER TOOL_FOLDER STATE_ROOT
#
# In a private system (scripts/lib/system-namespace.sh: mount, process and network
# namespaces, overlays on /usr, /etc, /var and /run whose changes go with it; an account
# or state root the machine has already is taken out of the overlay first): the installed
# layout (`cmake --install`), a state root at STATE_ROOT made by the installed tools for
# the service account corvane, a system account cvuser with a password, both cvuser and
# root on the CanCreate list. Then `cvctl` log-ins, each line read back from the event log:
#   1. the service started as its account with the account's own groups (as the helper
#      run as the service account starts it), so without the group shadow: cvuser's
#      right password is refused, and the line says the server's account may not read
#      /etc/shadow, not that the password was wrong;
#   2. the service with the group shadow, root's system password locked (as installed):
#      root's log-in is refused, and the line says the password is locked or unusable;
#   3. the same service, cvuser with a wrong password: the line says it was wrong; with
#      the right one the log-in is accepted.
# Not root, or without unshare, overlay mounts, chpasswd or setpriv: skipped (exit 77).
set -uo pipefail
build="$1"
source_dir="$2"
prefix="$3"
library="$4"
tools="$5"
installed_root="$6"

# shellcheck source=../lib/system-namespace.sh
source "$source_dir/scripts/lib/system-namespace.sh"

if [ -z "${CORVANE_NS_INNER:-}" ]; then
  ns_require unshare setpriv chpasswd usermod ip
  getent group shadow >/dev/null || ns_skip "this system has no group shadow"
  ns_enter --net "$0" "$@"
fi

source "$(dirname "$0")/lib.sh"

ip link set lo up || ns_skip "no loopback in the private network"
ns_private_tmp "$source_dir" "$build"
top="$(mktemp -d)"
ns_overlay_system "$top"
for file in /etc/passwd /etc/group /etc/shadow /etc/gshadow; do
  [ -f "$file" ] && sed -i -e '/^corvane:/d' -e '/^cvuser:/d' "$file"
done
rm -rf "$installed_root"
svc=45991 usr=45992
echo "corvane:x:$svc:$svc:service:/:/usr/sbin/nologin" >>/etc/passwd
echo "cvuser:x:$usr:$usr:user:/:/bin/sh" >>/etc/passwd
echo "corvane:x:$svc:" >>/etc/group
echo "cvuser:x:$usr:" >>/etc/group
for account in corvane cvuser; do echo "$account:*:20000:0:99999:7:::" >>/etc/shadow; done
user_pw='cvuser system pw 7'
echo "cvuser:$user_pw" | chpasswd || fail "chpasswd cvuser"
usermod -p '!' root || fail "root's password cannot be locked"

cmake --install "$build" --prefix "$prefix" >"$top/install.log" 2>&1 || {
  cat "$top/install.log"
  fail "cmake --install"
}
[ -f /etc/pam.d/corvane ] || fail "the installation has no /etc/pam.d/corvane"
bin="$tools"
server_key='HKLM\Software\Quillmont\Applications\Halvane Tavrell\Corvane'
export CORVANE_ROOT="$installed_root"
"$bin/cvreg" import "$source_dir/config/first-run.reg" >/dev/null || fail "first-run.reg"
"$bin/cvregsvr" "$library/libCorvaneModule.so" "$library/libZLControlService.so" >/dev/null || fail "cvregsvr"
"$bin/cvreg" add "$server_key\\CanCreate" /v UsersList /t REG_MULTI_SZ /d 'cvuser\0root' /f >/dev/null ||
  fail "the CanCreate list"
unset CORVANE_ROOT
chown -R "$svc:$svc" "$installed_root"
chmod -R g-w,o-rwx "$installed_root"

port=3030 # first-run.reg's; the network is this test's own
server=""
start_server() {  # start_server GROUPS: the service as corvane with these groups
  setpriv --reuid=corvane --regid=corvane --groups="$1" env -i PATH=/usr/bin:/bin CORVANE_ROOT="$installed_root" \
    NOTIFY_SOCKET= "$library/CorvaneService" -Service >"$top/server.log" 2>&1 &
  server=$!
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  cat "$top/server.log"
  fail "the server did not start with the groups $1"
  return 1
}
stop_server() {
  [ -n "$server" ] || return 0
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  server=""
}
trap stop_server EXIT
login() {  # login ACCOUNT PASSWORD: cvctl's exit status
  printf '%s\n' "$2" | "$bin/cvctl" --host 127.0.0.1 --port "$port" --user "$1" --password-fd 0 eventlog \
    >"$top/cvctl.txt" 2>&1
}
events() { CORVANE_ROOT="$installed_root" "$bin/cvevents" 2>&1; }
expect_line() {  # expect_line ACCOUNT TEXT WHAT: the event log has the refusal of ACCOUNT saying TEXT
  local line
  line="$(events | grep "Control connection log-in of '$1' from 127.0.0.1 refused" | tail -n 1)"
  case "$line" in
    *"$2"*) ;;
    *) fail "$3: the refusal does not say \"$2\": ${line:-no line of the refusal}" ;;
  esac
}

# ---- 1. Without the group shadow ----
if start_server corvane; then
  login cvuser "$user_pw" && fail "cvuser logged in although the server may not read /etc/shadow"
  expect_line cvuser "the server's account corvane may not read /etc/shadow (it lacks the group shadow)" \
    "a right password, the server without the group shadow"
  stop_server
fi

# ---- 2. and 3. With the group shadow ----
if start_server corvane,shadow; then
  login root "anything" && fail "root logged in with a locked password"
  expect_line root "the account's system password is locked or unusable" "root's locked password"
  login cvuser "not the password" && fail "cvuser logged in with a wrong password"
  expect_line cvuser "the password was wrong for that account" "cvuser's wrong password"
  login cvuser "$user_pw" || fail "cvuser's right password with the group shadow: $(cat "$top/cvctl.txt")"
  stop_server
fi

finish "each refused log-in says which check refused it"
