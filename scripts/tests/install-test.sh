#!/usr/bin/env bash
# `cmake --install` into a temporary DESTDIR with the prefix /usr, as the Debian package
# does, then the installed tree at work:
#
#   install-test.sh BUILD_FOLDER
#
# - every program, library, the unit, the service account's sysusers entry and
#   first-run.reg, the configuration program and the setup wizard are where
#   cmake/Install.cmake says; no installed program or library
#   misses a library (ldd), and installed tools answer --help without LD_LIBRARY_PATH;
# - the unit runs the installed service program as the account corvane on
#   /var/lib/corvane (StateDirectory=) with the hardening settings, and
#   `systemd-analyze verify` finds nothing in it (a copy whose program paths point into
#   the DESTDIR tree, so that systemd can check that they run);
# - the installed preparation step gives a new state root its settings and the
#   components' registration, the installed wizard's silent installation (cvsetup) sets
#   it up, and the installed service program then serves: it answers
#   cvlogin's identify on a free port and stops on SIGTERM.
set -uo pipefail
build="$1"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
dest="$work/dest"
if ! DESTDIR="$dest" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install failed"
  exit 1
fi
usr="$dest/usr"
private="$usr/lib/corvane"

for f in bin/cvreg bin/cvregsvr bin/cvevents bin/cvvault bin/cvlogin bin/cvfile bin/cvctl bin/cvfilter \
  lib/corvane/CorvaneService lib/corvane/corvane-prepare lib/corvane/libCorvane.so lib/corvane/libCorvaneModule.so \
  lib/corvane/libZLControlService.so lib/corvane/libcvplatform.so lib/corvane/libQuerrow.so \
  lib/corvane/libFolgard.so lib/corvane/libSievegate.so lib/corvane/libcvtextfilter.so \
  lib/systemd/system/corvane.service lib/sysusers.d/corvane.conf share/corvane/first-run.reg \
  bin/cvsetup bin/CorvaneGUI lib/corvane/CorvaneGUI lib/corvane/cvguihelper lib/corvane/libCVSetupWizard.so \
  share/applications/corvane-config.desktop share/polkit-1/actions/org.corvane.config.policy; do
  [ -f "$usr/$f" ] || fail "not installed: /usr/$f"
done
for f in "$usr"/bin/* "$private"/*; do
  if [ "$(head -c 4 "$f" | tail -c 3)" = ELF ]; then
    # A link is run through its target (the loader's $ORIGIN is the target's folder).
    missing="$(env -u LD_LIBRARY_PATH ldd "$(readlink -f "$f")" 2>&1 | grep 'not found')"
    [ -z "$missing" ] || fail "$f misses libraries: $missing"
  fi
done
[ "$(readlink "$usr/bin/CorvaneGUI")" = ../lib/corvane/CorvaneGUI ] ||
  fail "bin/CorvaneGUI is not a link to the program in lib/corvane: $(ls -l "$usr/bin/CorvaneGUI")"
for t in cvsetup CorvaneGUI; do
  env -u LD_LIBRARY_PATH -u DISPLAY "$usr/bin/$t" --help >"$work/help.txt" 2>&1 ||
    fail "installed $t --help failed: $(cat "$work/help.txt")"
done
for t in cvreg cvvault; do
  env -u LD_LIBRARY_PATH -u CORVANE_ROOT "$usr/bin/$t" --help >"$work/help.txt" 2>&1 ||
    fail "installed $t --help failed: $(cat "$work/help.txt")"
  grep -q '/var/lib/corvane' "$work/help.txt" || fail "installed $t --help does not name the state root rule"
done
# The privileged road's polkit policy: well formed, every action auth_admin_keep, the
# installed helper and cvbackup by their paths, nothing left unfilled.
policy="$usr/share/polkit-1/actions/org.corvane.config.policy"
python3 - "$policy" <<'PY' || fail "the polkit policy is not what the road needs: $(cat "$policy")"
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
actions = {a.get("id"): a for a in root.findall("action")}
assert set(actions) == {"org.corvane.config." + k for k in ("registry", "secret", "folder", "service", "backup")}, actions
for a in actions.values():
    assert a.find("defaults/allow_active").text == "auth_admin_keep"
    assert a.find("defaults/allow_any").text == "no"
notes = {(a.get("id"), n.get("key")): n.text for a in actions.values() for n in a.findall("annotate")}
assert notes[("org.corvane.config.registry", "org.freedesktop.policykit.exec.path")] == "/usr/lib/corvane/cvguihelper"
assert notes[("org.corvane.config.registry", "org.freedesktop.policykit.exec.argv1")] == "registry"
assert notes[("org.corvane.config.backup", "org.freedesktop.policykit.exec.path")] == "/usr/bin/cvbackup"
assert "@" not in open(sys.argv[1]).read().split("-->")[-1]
PY
grep -qx 'u corvane - "Corvane file store" /var/lib/corvane' "$usr/lib/sysusers.d/corvane.conf" ||
  fail "the sysusers entry does not make the account corvane"

unit="$usr/lib/systemd/system/corvane.service"
for line in 'User=corvane' 'Group=corvane' 'StateDirectory=corvane' 'Environment="CORVANE_ROOT=/var/lib/corvane"' \
  'ExecStartPre="/usr/lib/corvane/corvane-prepare"' 'ExecStart="/usr/lib/corvane/CorvaneService" -Service' \
  'Type=notify' 'NoNewPrivileges=yes' 'ProtectSystem=full' 'PrivateTmp=yes' 'UMask=0027' 'StateDirectoryMode=0750'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks the line $line"
done
grep -q '@[A-Z_]*@' "$unit" && fail "the unit has fields that were not filled: $(grep '@[A-Z_]*@' "$unit")"
if command -v systemd-analyze >/dev/null; then
  sed "s|/usr/lib/corvane/|$private/|g" "$unit" >"$work/corvane.service"
  if ! out="$(systemd-analyze verify "$work/corvane.service" 2>&1)" || [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  fi
else
  echo "note: no systemd-analyze, the unit is not verified"
fi

# The installed programs at work on a state root of their own.
export CORVANE_ROOT="$work/root"
server_key='HKLM\Software\Quillmont\Applications\Halvane Tavrell\Corvane'
unset LD_LIBRARY_PATH
if ! "$private/corvane-prepare" >"$work/prepare.txt" 2>&1; then
  fail "corvane-prepare failed: $(cat "$work/prepare.txt")"
fi
grep -q "new state root $CORVANE_ROOT" "$work/prepare.txt" || fail "corvane-prepare said: $(cat "$work/prepare.txt")"
# The installed wizard's silent installation sets the root up (the password from standard
# input): the archive root folder registered, Admin's password behind a GUID.
if ! printf 'installed admin pw\n' | "$usr/bin/cvsetup" install --root-folder "$work/archives" \
  --admin-password-file - >"$work/setup.txt" 2>&1; then
  fail "the installed cvsetup install failed: $(cat "$work/setup.txt")"
fi
"$usr/bin/cvreg" query "$server_key\Computers\<local>\Archives" >/dev/null 2>&1 ||
  fail "cvsetup install did not register the archive root folder: $(cat "$work/setup.txt")"
"$usr/bin/cvvault" list >"$work/list.txt" 2>&1 || fail "cvvault list after the preparation: $(cat "$work/list.txt")"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"$usr/bin/cvreg" add "$server_key" /v ServerPort /t REG_DWORD /d "$port" /f >/dev/null
"$usr/bin/cvreg" add "$server_key" /v BroadcastPort /t REG_DWORD /d "$port" /f >/dev/null
# The file is there before the server starts, so that the reader below never looks for it
# before the server's shell has made it.
: >"$work/server.txt"
CORVANE_CONSOLE_LOG=1 NOTIFY_SOCKET= "$private/CorvaneService" -Service >>"$work/server.txt" 2>&1 &
server_pid=$!
# The server's first message tells that it listens (the output is read as it grows).
if ! timeout 30 grep -q -m1 "Started listening on 0.0.0.0:$port" <(tail -n +1 --pid="$server_pid" -f "$work/server.txt"); then
  fail "the installed server did not start listening: $(cat "$work/server.txt")"
fi
"$usr/bin/cvlogin" --host 127.0.0.1 --port "$port" --vault none identify >"$work/identify.txt" 2>&1 ||
  fail "cvlogin identify against the installed server: $(cat "$work/identify.txt")"
kill -TERM "$server_pid"
if ! wait "$server_pid"; then fail "the installed server did not stop cleanly: $(cat "$work/server.txt")"; fi
server_pid=""

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "ok: installed tree, unit and a run of the installed server"
