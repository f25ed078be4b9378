#!/usr/bin/env bash
# `cmake --install` into a temporary DESTDIR with the prefix /usr, as the Debian package
# does, then the installed tree at work:
#
#   install-test.sh BUILD_FOLDER
#
# - every program, library, the unit, the service account's sysusers entry and
#   first-run.reg, the configuration program and the setup wizard are where
#   cmake/Install.cmake says; no installed program or library
#   misses a library (ldd), each has Debian's hardening (RELRO, BIND_NOW, PIE for the
#   programs, the stack protector, _FORTIFY_SOURCE's checked printf family: readelf), and
#   installed tools answer --help without LD_LIBRARY_PATH;
# - the unit runs the installed service program as the account corvane on
#   /var/lib/corvane (StateDirectory=) with the hardening settings, and
#   `systemd-analyze verify` finds nothing in it (a copy whose program paths point into
#   the DESTDIR tree, so that systemd can check that they run);
# - the installed preparation step gives a new state root its settings and the
#   components' registration (on a root whose ServerPort an administrator set first,
#   the rest of first-run.reg, the port kept), the installed wizard's silent installation (cvsetup) sets
#   it up, and the installed service program then serves: it answers
#   cvlogin's identify on a free port and stops on SIGTERM;
# - the unit's confinement: `systemd-analyze security` rates it at most
#   MAX_EXPOSURE (the figure is printed);
# - the Debian packages (cpack into a temporary folder): corvane holds the server and
#   the tools (cvstatus too), /etc/pam.d/corvane as a conffile, copyright and changelog,
#   stripped binaries, and neither it nor what its dependencies pull in needs Qt
#   (apt-cache's dependency closure), and its postinst makes /var/lib/corvane for the
#   account corvane with the unit's mode (run in a mount namespace, as root);
#   corvane-config holds the configuration program, its helper, the wizard and cvsetup
#   and depends on corvane; each has a -dbgsym package; lintian finds no error in any
#   of them.
# What the machine lacks (systemd-analyze, lintian, apt-cache) is said and skipped.
set -uo pipefail
MAX_EXPOSURE=2.5
build="$1"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/lib.sh"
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
  share/applications/corvane-config.desktop bin/cvstatus share/man/man1/cvstatus.1.gz share/man/man8/CorvaneService.8.gz \
  share/doc/corvane/copyright share/doc/corvane/changelog.gz share/doc/corvane-config/copyright share/polkit-1/actions/org.corvane.config.policy; do
  [ -f "$usr/$f" ] || fail "not installed: /usr/$f"
done
cmp -s "$dest/etc/pam.d/corvane" "$(dirname "$0")/../../packaging/corvane.pam" || fail "not installed: /etc/pam.d/corvane"
uncompressed="$(find "$usr/share/man" -type f ! -name '*.gz')"
[ -z "$uncompressed" ] || fail "manual pages installed uncompressed: $uncompressed"
for f in "$usr"/share/man/man*/*.gz "$usr"/share/doc/*/changelog.gz; do
  gzip -t "$f" 2>/dev/null || fail "not a gzip file: $f"
done
for f in "$usr"/bin/* "$private"/*; do
  if [ "$(head -c 4 "$f" | tail -c 3)" = ELF ]; then
    # A link is run through its target (the loader's $ORIGIN is the target's folder).
    missing="$(env -u LD_LIBRARY_PATH ldd "$(readlink -f "$f")" 2>&1 | grep 'not found')"
    [ -z "$missing" ] || fail "$f misses libraries: $missing"
  fi
done
# Debian's hardening (cmake/Hardening.cmake) on every installed program and library:
# relocations read-only after loading (GNU_RELRO) and bound at once (BIND_NOW), programs
# position-independent (an INTERP program header in an ELF of type DYN), the stack
# protector's check, and _FORTIFY_SOURCE=2: under it every call of the printf family
# becomes its checked variant (__printf_chk ...) whatever is known of the sizes, so a
# file that imports an unchecked one was built without it (the memcpy family stays
# unchecked where no size is known, which says nothing either way).
unchecked='printf|fprintf|vfprintf|vprintf|sprintf|snprintf|vsprintf|vsnprintf|dprintf|vdprintf|asprintf|vasprintf'
hardened=0
checked=0
for f in "$usr"/bin/* "$private"/*; do
  [ -L "$f" ] && continue
  cmp -s -n 4 "$f" <(printf '\177ELF') || continue
  name="${f#"$dest"}"
  headers="$(readelf -lW "$f" 2>&1)"
  dynamic="$(readelf -dW "$f" 2>&1)"
  symbols="$(readelf --dyn-syms -W "$f" 2>&1 | awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}')"
  grep -q 'GNU_RELRO' <<<"$headers" || fail "$name has no RELRO (GNU_RELRO)"
  grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$name is not bound at load time (no BIND_NOW)"
  if grep -q 'INTERP' <<<"$headers"; then
    readelf -hW "$f" | grep -q 'Type: *DYN' || fail "$name is a program that is not position-independent (PIE)"
  fi
  grep -qx '__stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector (no __stack_chk_fail)"
  if grep -Eqx "($unchecked)" <<<"$symbols"; then
    fail "$name calls $(grep -Ex "($unchecked)" <<<"$symbols" | head -3 | tr '\n' ' ')unchecked (no _FORTIFY_SOURCE=2)"
  fi
  grep -Eqx '__[a-z0-9_]+_chk' <<<"$symbols" && checked=$((checked + 1))
  hardened=$((hardened + 1))
done
[ "$checked" -gt 0 ] || fail "no installed file calls a checked function of the C library (no _FORTIFY_SOURCE)"
echo "hardening: $hardened installed programs and libraries checked ($checked call checked functions)"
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
assert set(actions) == {"org.corvane.config." + k for k in ("registry", "secret", "folder", "newfolder", "relocate", "service", "backup")}, actions
for a in actions.values():
    assert a.find("defaults/allow_active").text == "auth_admin_keep"
    assert a.find("defaults/allow_any").text == "no"
notes = {(a.get("id"), n.get("key")): n.text for a in actions.values() for n in a.findall("annotate")}
assert notes[("org.corvane.config.registry", "org.freedesktop.policykit.exec.path")] == "/usr/lib/corvane/cvguihelper"
assert notes[("org.corvane.config.registry", "org.freedesktop.policykit.exec.argv1")] == "registry"
assert notes[("org.corvane.config.relocate", "org.freedesktop.policykit.exec.argv1")] == "relocate"
assert notes[("org.corvane.config.newfolder", "org.freedesktop.policykit.exec.argv1")] == "new-folder"
assert notes[("org.corvane.config.backup", "org.freedesktop.policykit.exec.path")] == "/usr/bin/cvbackup"
assert "@" not in open(sys.argv[1]).read().split("-->")[-1]
PY
grep -qx 'u corvane - "Corvane file store" /var/lib/corvane' "$usr/lib/sysusers.d/corvane.conf" ||
  fail "the sysusers entry does not make the account corvane"

unit="$usr/lib/systemd/system/corvane.service"
for line in 'User=corvane' 'Group=corvane' 'StateDirectory=corvane' 'Environment="CORVANE_ROOT=/var/lib/corvane"' \
  'ExecStartPre="/usr/lib/corvane/corvane-prepare"' 'ExecStart="/usr/lib/corvane/CorvaneService" -Service' \
  'Type=notify' 'NoNewPrivileges=yes' 'ProtectSystem=full' 'PrivateTmp=yes' 'UMask=0027' 'StateDirectoryMode=0750' \
  'ProtectHome=read-only' 'PrivateDevices=yes' 'CapabilityBoundingSet=' 'SystemCallFilter=@system-service' \
  'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks the line $line"
done
grep -q '@[A-Z_]*@' "$unit" && fail "the unit has fields that were not filled: $(grep '@[A-Z_]*@' "$unit")"
if command -v systemd-analyze >/dev/null; then
  sed "s|/usr/lib/corvane/|$private/|g" "$unit" >"$work/corvane.service"
  if ! out="$(systemd-analyze verify "$work/corvane.service" 2>&1)" || [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  fi
  # The exposure figure of the unit as installed ("→ Overall exposure level for
  # corvane.service: 1.7 OK"); lower is tighter, 10 is no confinement at all.
  exposure="$(systemd-analyze security --offline=true --no-pager "$work/corvane.service" 2>&1 |
    sed -n 's/.*Overall exposure level for corvane.service: \([0-9.]*\).*/\1/p')"
  if [ -z "$exposure" ]; then
    fail "systemd-analyze security gave no figure: $(systemd-analyze security --offline=true "$work/corvane.service" 2>&1 | tail -3)"
  elif awk -v e="$exposure" -v m="$MAX_EXPOSURE" 'BEGIN { exit !(e > m) }'; then
    fail "systemd-analyze security rates the unit $exposure, above $MAX_EXPOSURE"
  else
    echo "systemd-analyze security: exposure $exposure (at most $MAX_EXPOSURE)"
  fi
else
  echo "note: no systemd-analyze, the unit is not verified"
fi

# The installed programs at work on a state root of their own.
export CORVANE_ROOT="$work/root"
server_key='HKLM\Software\Quillmont\Applications\Halvane Tavrell\Corvane'
unset LD_LIBRARY_PATH
# The state root as postinst makes it, and the port set before the first start as
# docs/machine-state.md says: the preparation adds the rest of first-run.reg and keeps it.
mkdir -m 0750 "$CORVANE_ROOT"
"$usr/bin/cvreg" add "$server_key" /v ServerPort /t REG_DWORD /d 4321 /f >"$work/port-first.txt" 2>&1 ||
  fail "cvreg add ServerPort on the new root: $(cat "$work/port-first.txt")"
if ! "$private/corvane-prepare" >"$work/prepare.txt" 2>&1; then
  fail "corvane-prepare failed: $(cat "$work/prepare.txt")"
fi
grep -q "new state root $CORVANE_ROOT" "$work/prepare.txt" || fail "corvane-prepare said: $(cat "$work/prepare.txt")"
kept_port="$("$usr/bin/cvreg" query "$server_key" /v ServerPort | sed -n 's/^ *ServerPort *REG_DWORD *//p')"
[ -n "$kept_port" ] && [ "$((kept_port))" -eq 4321 ] ||
  fail "corvane-prepare did not keep the ServerPort set before it: $("$usr/bin/cvreg" query "$server_key" /v ServerPort 2>&1)"
for k in CanCreate CanAttachTo Vaults Computers; do
  "$usr/bin/cvreg" query "$server_key\\$k" >/dev/null 2>&1 ||
    fail "corvane-prepare left out $k of first-run.reg on a root whose port was set first"
done
# The installed wizard's silent installation sets the root up (the password from standard
# input): the archive root folder registered, Admin's password behind a GUID.
if ! printf 'installed admin pw\n' | "$usr/bin/cvsetup" install --root-folder "$work/archives" \
  --admin-password-file - >"$work/setup.txt" 2>&1; then
  fail "the installed cvsetup install failed: $(cat "$work/setup.txt")"
fi
"$usr/bin/cvreg" query "$server_key\Computers\<local>\Archives" >/dev/null 2>&1 ||
  fail "cvsetup install did not register the archive root folder: $(cat "$work/setup.txt")"
"$usr/bin/cvvault" list >"$work/list.txt" 2>&1 || fail "cvvault list after the preparation: $(cat "$work/list.txt")"
port="$(free_port)" || { echo "FAIL: $port"; exit 1; }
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

# The Debian packages.
packages="$work/packages"
if ! command -v dpkg-deb >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
  echo "note: no dpkg-deb or dpkg-shlibdeps, the packages are not made"
# The -dbgsym packages are packed anew with xz (packaging/fix-dbgsym.sh): here with xz's
# fastest preset (dpkg-deb's DPKG_DEB_COMPRESSOR_LEVEL; a shipped build keeps the default).
# The packages hold the same files and control data either way; the preset only trades
# their size for minutes of compression of the debug information.
elif ! (cd "$build" && DPKG_DEB_COMPRESSOR_LEVEL=0 cpack -G DEB -B "$packages") >"$work/cpack.log" 2>&1; then
  fail "cpack failed: $(tail -20 "$work/cpack.log")"
else
  server_deb="$(ls "$packages"/corvane_*.deb 2>/dev/null)"
  config_deb="$(ls "$packages"/corvane-config_*.deb 2>/dev/null)"
  if [ -z "$server_deb" ] || [ -z "$config_deb" ]; then
    fail "cpack made no corvane or no corvane-config package: $(ls "$packages")"
  else
    # The path of each entry (a link's target after "->" left out).
    list() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
    list "$server_deb" >"$work/server.list"
    list "$config_deb" >"$work/config.list"
    for f in /usr/bin/cvstatus /usr/bin/cvctl /usr/lib/corvane/CorvaneService /usr/lib/corvane/libCorvane.so \
      /etc/pam.d/corvane /usr/share/doc/corvane/copyright /usr/share/doc/corvane/changelog.gz \
      /usr/lib/systemd/system/corvane.service /usr/share/man/man1/cvstatus.1.gz; do
      grep -qxF "$f" "$work/server.list" || fail "corvane lacks $f"
    done
    for f in /usr/bin/CorvaneGUI /usr/bin/cvsetup /usr/lib/corvane/CorvaneGUI /usr/lib/corvane/cvguihelper \
      /usr/lib/corvane/libCVSetupWizard.so /usr/share/applications/corvane-config.desktop \
      /usr/share/man/man1/CorvaneGUI.1.gz /usr/share/doc/corvane-config/copyright \
      /usr/share/polkit-1/actions/org.corvane.config.policy; do
      grep -qxF "$f" "$work/config.list" || fail "corvane-config lacks $f"
      grep -qxF "$f" "$work/server.list" && fail "corvane holds $f, which belongs to corvane-config"
    done
    dpkg-deb -e "$server_deb" "$work/server.control"
    grep -qxF /etc/pam.d/corvane "$work/server.control/conffiles" 2>/dev/null ||
      fail "/etc/pam.d/corvane is not a conffile of corvane"
    # postinst makes the state root /var/lib/corvane as the unit's StateDirectory= does
    # (the service account's, 0750): run in a mount namespace of its own over an empty
    # /var/lib, with stand-ins for systemd-sysusers, systemctl and chown (which record).
    if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
      mkdir -p "$work/stubs"
      for t in systemd-sysusers systemctl chown; do
        printf '#!/bin/sh\necho "%s $*" >>"%s/postinst.calls"\n' "$t" "$work" >"$work/stubs/$t"
        chmod +x "$work/stubs/$t"
      done
      if ! unshare --mount --propagation private sh -c \
        'mount -t tmpfs tmpfs /var/lib && PATH="$1:$PATH" "$2" configure && stat -c "%a" /var/lib/corvane' \
        sh "$work/stubs" "$work/server.control/postinst" >"$work/postinst.txt" 2>&1; then
        fail "postinst configure failed: $(cat "$work/postinst.txt")"
      fi
      [ "$(tail -1 "$work/postinst.txt")" = 750 ] || fail "postinst made no /var/lib/corvane of mode 0750: $(cat "$work/postinst.txt")"
      grep -qxF "chown corvane:corvane /var/lib/corvane" "$work/postinst.calls" 2>/dev/null ||
        fail "postinst did not hand /var/lib/corvane to the account corvane: $(cat "$work/postinst.calls" 2>&1)"
    else
      echo "note: not root (or no unshare), postinst is not run"
    fi
    depends="$(dpkg-deb -f "$server_deb" Depends)"
    if grep -qi 'qt' <<<"$depends"; then fail "corvane depends on Qt: $depends"; fi
    grep -q 'corvane (= ' <<<"$(dpkg-deb -f "$config_deb" Depends)" ||
      fail "corvane-config does not depend on corvane: $(dpkg-deb -f "$config_deb" Depends)"
    # The privileged road runs through pkexec and polkit.
    for d in pkexec polkitd; do
      grep -qw "$d" <<<"$(dpkg-deb -f "$config_deb" Depends)" ||
        fail "corvane-config does not depend on $d: $(dpkg-deb -f "$config_deb" Depends)"
    done
    # No program or library of corvane links Qt, and each is stripped (its debug
    # information is in corvane-dbgsym).
    dpkg-deb -x "$server_deb" "$work/server.tree"
    while IFS= read -r -d '' f; do
      cmp -s -n 4 "$f" <(printf '\177ELF') || continue
      if objdump -p "$f" | grep -q 'NEEDED.*Qt'; then fail "corvane's ${f#"$work/server.tree"} links Qt"; fi
      if readelf -S "$f" | grep -q '\.debug_info'; then fail "corvane's ${f#"$work/server.tree"} is not stripped"; fi
    done < <(find "$work/server.tree" -type f -print0)
    for p in corvane corvane-config; do
      ls "$packages/$p-dbgsym_"*.*deb >/dev/null 2>&1 || fail "no $p-dbgsym package: $(ls "$packages")"
    done
    # What `apt install corvane` pulls in: the closure of its dependencies in the
    # machine's package lists holds no Qt library.
    if command -v apt-cache >/dev/null; then
      names="$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/[[:space:]]//g' | grep -v '^$' | sort -u)"
      # shellcheck disable=SC2086
      closure="$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
        --no-enhances $names 2>/dev/null | grep -v '^ ' | sort -u)"
      if [ -z "$closure" ]; then
        echo "note: apt-cache knows none of corvane's dependencies, their closure is not checked"
      else
        qt="$(grep -i '^libqt\|^qt[0-9]' <<<"$closure" | head -5 | tr '\n' ' ')"
        [ -z "$qt" ] || fail "installing corvane pulls in Qt: $qt"
      fi
    else
      echo "note: no apt-cache, the dependency closure is not checked"
    fi
    if command -v lintian >/dev/null; then
      if ! lintian --fail-on error --no-tag-display-limit "$packages"/*.deb "$packages"/*.ddeb \
        >"$work/lintian.txt" 2>&1 || grep -q '^E: ' "$work/lintian.txt"; then
        fail "lintian: $(grep '^E: ' "$work/lintian.txt" | head -20)$(grep -v '^[EWIPNX]: ' "$work/lintian.txt" | head -5)"
      fi
      echo "lintian: $(grep -c '^E: ' "$work/lintian.txt") errors, $(grep -c '^W: ' "$work/lintian.txt") warnings"
    else
      echo "note: no lintian, the packages are not checked by it"
    fi
  fi
fi

finish "ok: installed tree, unit, a run of the installed server and the packages"
