#!/usr/bin/env bash
# The configuration program's privileged road through a real pkexec and polkitd:
#
#   pkexec-road-test.sh BUILD_FOLDER SOURCE_FOLDER PREFIX LIBRARY_FOLDER TOOL_FOLDER STATE_ROOT
#
# (the last four: the installed layout, cmake/InstalledLayout.cmake).
# pkexec and polkitd find their policy, their rules and the helper only at the system's
# fixed paths, so the test runs in a private system of its own
# (scripts/lib/system-namespace.sh: a mount and process namespace, /usr, /etc, /var and
# /run overlays whose changes go with it). The machine is not changed. Inside:
#   - the installed layout: `cmake --install` below PREFIX (the helper and the components
#     in LIBRARY_FOLDER, cvbackup in TOOL_FOLDER, the polkit policy), and a state root at
#     STATE_ROOT made by the installed tools and given to the service account corvane
#     (accounts added to the overlay's /etc/passwd). What the machine has of Corvane (its
#     packages, its state root, accounts corvane or cvadmin that an administrator made) is
#     hidden first (ns_forget_corvane, ns_forget_accounts): the test's accounts and root
#     are its own whether or not the machine has Corvane installed. A set-up step that
#     fails ends the test with its words (must);
#   - a system bus (dbus-daemon --system) and polkitd, with a rules file that grants the
#     colleague one action (org.corvane.config.folder, what the program's refusal text
#     tells people to grant) and stands in for an administrator who answered polkit's
#     question (folder, relocate and backup);
#   - the attempts of a caller who names a state root of their own, each refused with
#     nothing changed (the installed root's files and registry, the caller's folder):
#       1. a library planted through the caller's registry (remove-folder --root DIR)
#          is not loaded;
#       2. relocate --root DIR, whose archive table names a folder inside the installed
#          state root, neither copies nor deletes it;
#       3. cvbackup under its action takes no root of the caller's and no verb or option
#          the configuration program does not use;
#     and the same verbs on the installed root still work (a granted remove-folder,
#     cvbackup password), so the refusals are the programs', not the rig's;
#   - New Root Folder's new-folder verb: the folder is made by the service account with
#     its default ACL entry; a system folder, one in the state root and a ".." path are
#     refused and not made.
# Not root, or without pkexec, polkitd, dbus-daemon, unshare or overlay mounts: skipped
# (exit 77) with the reason.
set -uo pipefail
build="$1"
source_dir="$2"
prefix="$3"
library="$4"
tools="$5"
installed_root="$6"

# The private system (overlays, the system bus, polkitd): scripts/lib/system-namespace.sh.
# shellcheck source=../lib/system-namespace.sh
source "$source_dir/scripts/lib/system-namespace.sh"
skip() { ns_skip "$@"; }

if [ -z "${CORVANE_NS_INNER:-}" ]; then
  ns_require --polkitd pkexec dbus-daemon unshare setpriv busctl cc
  ns_enter "$0" "$@"
fi

source "$(dirname "$0")/lib.sh"

# ---- The namespace's system: overlays in a tmpfs, accounts, the installed layout ----
ns_private_tmp "$source_dir" "$build"
top="$(mktemp -d)"
ns_overlay_system "$top"
# Another test's private mounts (if any) are not ours to see; nothing outside changes.
# The machine's Corvane (its packages, state root, accounts corvane and cvadmin, if an
# administrator made them) is not seen here: the accounts below are the test's own, with
# ids free in the private system.
ns_forget_corvane "$build"
ns_forget_accounts corvane cvadmin cvcolleague
svc="$(ns_free_id 45971)"
adm="$(ns_free_id $((svc + 1)))"
col="$(ns_free_id $((adm + 1)))"
must "add the accounts to the private /etc/passwd" tee -a /etc/passwd <<ACCOUNTS
corvane:x:$svc:$svc:service:/:/usr/sbin/nologin
cvadmin:x:$adm:$adm:administrator:/:/bin/sh
cvcolleague:x:$col:$col:colleague:/:/bin/sh
ACCOUNTS
must "add the groups to the private /etc/group" tee -a /etc/group <<GROUPS
corvane:x:$svc:cvadmin
cvadmin:x:$adm:
cvcolleague:x:$col:
GROUPS
for account in corvane:$svc cvadmin:$adm cvcolleague:$col; do
  [ "$(id -u "${account%%:*}" 2>&1)" = "${account#*:}" ] ||
    { echo "FAIL: the account ${account%%:*} is not uid ${account#*:}: $(getent passwd "${account%%:*}")"; exit 1; }
done
[ "$(id -nG cvadmin 2>&1)" = "cvadmin corvane" ] || { echo "FAIL: cvadmin is not in the group corvane: $(id cvadmin 2>&1)"; exit 1; }

must "cmake --install $build --prefix $prefix" cmake --install "$build" --prefix "$prefix"
for file in "$library/cvguihelper" "$library/libZLControlService.so" "$tools/cvbackup" \
  "$prefix/share/polkit-1/actions/org.corvane.config.policy"; do
  [ -f "$file" ] || { echo "FAIL: the installation has no $file"; exit 1; }
done
bin="$tools"  # the installed tools make the installed root
must "make /etc/polkit-1/rules.d" mkdir -p /etc/polkit-1/rules.d
must "write the polkit rule" tee /etc/polkit-1/rules.d/10-corvane-road-test.rules <<'RULES'
polkit.addRule(function(action, subject) {
  if (subject.user == "cvcolleague" && action.id == "org.corvane.config.folder") return polkit.Result.YES;
  if (subject.user == "cvadmin" && (action.id == "org.corvane.config.folder" ||
      action.id == "org.corvane.config.relocate" || action.id == "org.corvane.config.backup" ||
      action.id == "org.corvane.config.newfolder"))
    return polkit.Result.YES;
});
RULES

# The installed state root, as the preparation step and an administrator leave it.
server_key='HKLM\Software\Quillmont\Applications\Halvane Tavrell\Corvane'
export CORVANE_ROOT="$installed_root"
[ -z "$(ls -A "$installed_root" 2>/dev/null)" ] ||
  { echo "FAIL: the installed root $installed_root is not new: $(ls -A "$installed_root")"; exit 1; }
must "cvreg import first-run.reg" "$bin/cvreg" import "$source_dir/config/first-run.reg"
must "cvregsvr" "$bin/cvregsvr" "$library/libCorvaneModule.so" "$library/libZLControlService.so"
must "cvvault install" "$bin/cvvault" install --register-root "Vaults=$installed_root/vaults" '<local>\Vaults\Demo'
must "register the folders" "$bin/cvreg" add "$server_key\\Computers\\<local>" /v Folders /t REG_MULTI_SZ \
  /d 'Vaults\0Parts' /f
must "register the folder Parts" "$bin/cvreg" add "$server_key\\Computers\\<local>\\Parts" /ve \
  /d "$installed_root/parts" /f
must "make the installed root's folders" mkdir -p "$installed_root/victim" "$installed_root/parts"
must "write the service's own data" tee "$installed_root/victim/keep.txt" <<<"the service's own data"
unset CORVANE_ROOT
must "give the installed root to the service account" chown -R "$svc:$svc" "$installed_root"
must "close the installed root to others" chmod -R g-w,o-rwx "$installed_root"

# ---- The system bus and polkitd ----
ns_start_bus_and_polkit "$top"

# ---- The helpers of the checks ----
as() { ns_as "$@"; }  # with a clean environment, as pkexec's callers are
# The installed root and a caller's folder, every file's bytes but the registry's
# database, and the registry's keys and values as cvreg reads them.
snapshot() {
  local folder
  for folder in "$@"; do
    find "$folder" -type f ! -name 'registry.db*' ! -name '*.pid' -print0 | sort -z | xargs -0 -r sha256sum
    find "$folder" -print | sort
    if [ -f "$folder/registry.db" ]; then
      "$bin/cvreg" --root "$folder" query 'HKLM\Software' /s
      "$bin/cvreg" --root "$folder" query 'HKCR\CLSID' /s
    fi
  done 2>&1
}
helper="$library/cvguihelper"

# ---- 1. A library planted through the caller's registry is not loaded ----
drop="$top/drop"
must "make $drop" mkdir -m 1777 "$drop"
mine="$top/colleague"
must "make $mine" mkdir "$mine"
must "give $mine to the colleague" chown "$col:$col" "$mine"
must "write the planted library's source" tee "$mine/evil.c" <<EOF
#include <stdio.h>
#include <unistd.h>
__attribute__((constructor)) static void planted(void) {
  FILE* f = fopen("$drop/loaded", "a");
  if (f) { fprintf(f, "loaded as uid %d\n", (int)getuid()); fclose(f); }
}
EOF
cc -shared -fPIC -o "$mine/evil.so" "$mine/evil.c" || fail "cannot build the planted library"
must "give the planted library to the colleague" chown "$col:$col" "$mine/evil.so" "$mine/evil.c"
zlcontrol_clsid='{CD4A9D00-6E8E-4A44-9E7B-E87DDD9995EF}'
must "the colleague's own registry" as "$col" env CORVANE_ROOT="$mine" "$bin/cvreg" import \
  "$source_dir/config/first-run.reg"
as "$col" env CORVANE_ROOT="$mine" "$bin/cvreg" add "HKCR\\CLSID\\$zlcontrol_clsid\\InprocServer32" /ve \
  /d "$mine/evil.so" /f >/dev/null || fail "the colleague cannot write their own registry"
# Readable by the service account, as an attacker leaves it.
must "open the colleague's folder to all" as "$col" chmod -R a+rwX "$mine"
before="$(snapshot "$installed_root" "$mine")"
out="$(as "$col" pkexec --user corvane "$helper" remove-folder --root "$mine" '<local>\X' 2>&1)"
status=$?
[ "$status" = 2 ] || fail "remove-folder --root DIR through pkexec: exit $status, not 2: $out"
case "$out" in *"--root $mine is refused"*) ;; *) fail "no refusal of --root named: $out" ;; esac
# pkexec passes no CORVANE_ROOT: the helper answers on the installed root (the
# registration of a folder it does not have is no change).
out="$(as "$col" env CORVANE_ROOT="$mine" pkexec --user corvane "$helper" remove-folder '<local>\X' 2>&1)"
case "$out" in 0x????????) ;; *) fail "remove-folder on the installed root gave no answer: $out" ;; esac
[ ! -e "$drop/loaded" ] || fail "the planted library was loaded: $(cat "$drop/loaded")"
[ "$(snapshot "$installed_root" "$mine")" = "$before" ] || fail "attempt 1 changed the installed root or the caller's folder"

# ---- 2. relocate --root DIR does not copy or delete a folder of the installed root ----
area="$top/admin"
must "make $area" mkdir "$area"
must "give $area to the administrator" chown "$adm:$adm" "$area"
must "the administrator's own registry" as "$adm" env CORVANE_ROOT="$area/root" "$bin/cvreg" import \
  "$source_dir/config/first-run.reg"
as "$adm" env CORVANE_ROOT="$area/root" "$bin/cvregsvr" "$library/libCorvaneModule.so" \
  "$library/libZLControlService.so" >/dev/null || fail "the administrator's own registration"
as "$adm" env CORVANE_ROOT="$area/root" "$bin/cvvault" install --register-root "V=$area/vaults" '<local>\V\V' \
  >/dev/null || fail "the administrator's own vault"
as "$adm" env CORVANE_ROOT="$area/root" "$bin/cvreg" add "$server_key\\Vaults\\V\\ArchiveTable" /v ArchiveTable0 \
  /d "$installed_root/victim" /f >/dev/null || fail "the administrator's archive table"
must "make $area/dest" mkdir "$area/dest"
must "open $area to all" chmod -R a+rwX "$area"
before="$(snapshot "$installed_root" "$area")"
out="$(printf 'V\n0\n%s\n%s\n' "$installed_root/victim" "$area/dest" |
  as "$adm" pkexec --user corvane "$helper" relocate --root "$area/root" 2>&1)"
status=$?
[ "$status" = 2 ] || fail "relocate --root DIR through pkexec: exit $status, not 2: $out"
out="$(printf 'V\n0\n%s\n%s\n' "$installed_root/victim" "$area/dest" |
  as "$adm" env CORVANE_ROOT="$area/root" pkexec --user corvane "$helper" relocate 2>&1)"
case "$out" in *0x00000000*) fail "relocate of a vault the installed root does not have succeeded: $out" ;; esac
[ -f "$installed_root/victim/keep.txt" ] || fail "the folder inside the installed root was deleted"
[ -z "$(ls -A "$area/dest")" ] || fail "the folder inside the installed root was copied out: $(ls -A "$area/dest")"
[ "$(snapshot "$installed_root" "$area")" = "$before" ] || fail "attempt 2 changed the installed root or the caller's folder"
# The colleague, granted one action only, is refused the others by polkit itself.
printf 'V\n0\n%s\n%s\n' "$installed_root/victim" "$area/dest" |
  as "$col" pkexec --user corvane "$helper" relocate >/dev/null 2>&1
status=$?
[ "$status" = 127 ] || fail "polkit let the colleague relocate (exit $status)"

# ---- 3. cvbackup under its action: no caller's root, only the program's verbs ----
before="$(snapshot "$installed_root" "$area")"
while IFS= read -r attempt; do
  eval "set -- $attempt"
  out="$(as "$adm" pkexec --user corvane "$tools/cvbackup" "$@" </dev/null 2>&1)"
  status=$?
  [ "$status" = 2 ] || fail "cvbackup $attempt through pkexec: exit $status, not 2: $out"
done <<ATTEMPTS
--root '$area/root' show
--root '$area/root' now
schedule --folder '$area/dest'
show
restore --password-fd 3 '$area/backup.dat'
password --password-fd 5
now --vaults Demo
ATTEMPTS
[ "$(snapshot "$installed_root" "$area")" = "$before" ] || fail "attempt 3 changed the installed root or the caller's folder"

# ---- The granted verbs on the installed root work: the refusals are the programs' ----
out="$(printf 'Backup-pw-1\n' | as "$adm" pkexec --user corvane "$tools/cvbackup" password --password-fd 0 2>&1)" ||
  fail "cvbackup password through pkexec: $out"
out="$(CORVANE_ROOT="$installed_root" "$bin/cvreg" query "$server_key" /s 2>&1)"
case "$out" in *PWGuid*) ;; *) fail "the backup password did not reach the installed root: $out" ;; esac
out="$(as "$col" pkexec --user corvane "$helper" remove-folder '<local>\Parts' 2>&1)"
[ "$out" = 0x00000000 ] || fail "a granted remove-folder on the installed root: $out"
out="$(CORVANE_ROOT="$installed_root" "$bin/cvreg" query "$server_key\\Computers\\<local>" /s 2>&1)"
case "$out" in *"$installed_root/parts"*) fail "the granted remove-folder left the registration: $out" ;; esac
[ ! -e "$drop/loaded" ] || fail "the planted library was loaded: $(cat "$drop/loaded")"

# ---- New Root Folder: made by the service account with its access (Folgard) ----
services="$top/services"
must "make $services" mkdir -m 0750 "$services"
must "give $services to the service account" chown "$svc:$svc" "$services"
out="$(as "$adm" pkexec --user corvane "$helper" new-folder "$services/Archives/Parts" 2>&1)"
[ "$out" = 0x00000000 ] || fail "new-folder through pkexec: $out"
[ "$(stat -c %U "$services/Archives/Parts" 2>&1)" = corvane ] || fail "the new folder is not the service account's"
getfacl -p "$services/Archives/Parts" 2>/dev/null | grep -q '^default:user:corvane:rwx' ||
  fail "the new folder has no default entry of the service account: $(getfacl -p "$services/Archives/Parts" 2>&1)"
for refused in "/etc/corvane-road-test" "$installed_root/new" "$services/../escape"; do
  out="$(as "$adm" pkexec --user corvane "$helper" new-folder "$refused" 2>&1)"
  case "$out" in 0x00000000) fail "new-folder $refused was made" ;; esac
  [ ! -e "$refused" ] || fail "new-folder $refused was made"
done

if [ "$failures" -ne 0 ]; then
  echo "polkitd said:"
  cat "$top/polkitd.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "every attempt refused, nothing changed; the granted verbs work"
