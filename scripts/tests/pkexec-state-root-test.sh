#!/usr/bin/env bash
# The privileged road keeps the server's own data in the state root, through a real
# pkexec and polkitd:
#
#   pkexec-state-root-test.sh BUILD_FOLDER SOURCE_FOLDER PREFIX LIBRARY_FOLDER TOOL_FOLDER STATE_ROOT
#
# (the last four: the installed layout, cmake/InstalledLayout.cmake). Like
# pkexec-road-test.sh it runs in a private system (scripts/lib/system-namespace.sh: a
# mount and process namespace, overlays on /usr, /etc, /var and /run whose changes go with
# it; an account or state root the machine has already is taken out of the overlay
# first), with the installed layout (`cmake --install`), a state root at STATE_ROOT made
# by the installed tools and given to the service account corvane, a system bus and
# polkitd whose rules stand in for an administrator (cvadmin) who answered polkit's
# question for the folder, relocate and backup actions. An administrator authorised
# there tries to carry the secret store out of the state root:
#   1. `cvbackup restore` of a backup (made by the administrator's own tools on a root of
#      their own) whose ArchiveTable0 names STATE_ROOT/secrets: refused in words, nothing
#      written;
#   2. the helper's `relocate` of an archive whose table names STATE_ROOT/secrets (set by
#      root, as a restore before the mend left it): refused in words, the secrets stay;
#   3. `relocate` of a real archive folder to a destination in STATE_ROOT/log: refused
#      in words (not a bare code);
#   4. the helper's `registry` verb registering STATE_ROOT/secrets, or STATE_ROOT, as a
#      root folder: refused in words, nothing written;
# and the same verbs with folders outside the server's data work and leave a line in the
# event log naming who (cvadmin), what and where: a relocation and a settings restore.
# Not root, or without pkexec, polkitd, dbus-daemon, unshare or overlay mounts: skipped
# (exit 77) with the reason.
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
  ns_require --polkitd pkexec dbus-daemon unshare setpriv busctl
  ns_enter "$0" "$@"
fi

source "$(dirname "$0")/lib.sh"

# ---- The private system: accounts, the installed layout, the installed state root ----
ns_private_tmp "$source_dir" "$build"
top="$(mktemp -d)"
ns_overlay_system "$top"
# The machine's own service account, administrator and installed root (if any) are not
# this test's: out of the overlay.
for file in /etc/passwd /etc/group /etc/shadow /etc/gshadow; do
  [ -f "$file" ] && sed -i -e '/^corvane:/d' -e '/^cvadmin:/d' "$file"
done
rm -rf "$installed_root"
svc=45981 adm=45982
{
  echo "corvane:x:$svc:$svc:service:/:/usr/sbin/nologin"
  echo "cvadmin:x:$adm:$adm:administrator:/:/bin/sh"
} >>/etc/passwd
{
  echo "corvane:x:$svc:cvadmin"
  echo "cvadmin:x:$adm:"
} >>/etc/group
id cvadmin >/dev/null 2>&1 || fail "the account cvadmin is not there"

cmake --install "$build" --prefix "$prefix" >"$top/install.log" 2>&1 || {
  cat "$top/install.log"
  fail "cmake --install"
}
bin="$tools"
helper="$library/cvguihelper"
mkdir -p /etc/polkit-1/rules.d
cat >/etc/polkit-1/rules.d/10-corvane-state-root-test.rules <<'RULES'
polkit.addRule(function(action, subject) {
  if (subject.user == "cvadmin" && (action.id == "org.corvane.config.folder" ||
      action.id == "org.corvane.config.relocate" || action.id == "org.corvane.config.backup" ||
      action.id == "org.corvane.config.registry" || action.id == "org.corvane.config.newfolder"))
    return polkit.Result.YES;
});
RULES

server_key='HKLM\Software\Quillmont\Applications\Halvane Tavrell\Corvane'
export CORVANE_ROOT="$installed_root"
"$bin/cvreg" import "$source_dir/config/first-run.reg" >/dev/null || fail "first-run.reg"
"$bin/cvregsvr" "$library/libCorvaneModule.so" "$library/libZLControlService.so" >/dev/null || fail "cvregsvr"
"$bin/cvvault" install --register-root "Vaults=$installed_root/vaults" '<local>\Vaults\Demo' >/dev/null ||
  fail "cvvault install"
# A secret of the service's own, as the installed server has them.
printf 'Backup-pw-0\n' | "$bin/cvbackup" password --password-fd 0 >/dev/null || fail "the service's backup password"
unset CORVANE_ROOT
chown -R "$svc:$svc" "$installed_root"
chmod -R g-w,o-rwx "$installed_root"
secrets="$installed_root/secrets"
[ -n "$(ls -A "$secrets" 2>/dev/null)" ] || fail "the installed root has no secrets to keep"

ns_start_bus_and_polkit "$top"
as() { ns_as "$@"; }
reg() { CORVANE_ROOT="$installed_root" "$bin/cvreg" "$@" 2>&1; }
# The secret store's files with their bytes: what must not change.
store() { (cd "$secrets" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum) 2>&1; }
registry() { reg query 'HKLM\Software' /s; }
events() { CORVANE_ROOT="$installed_root" "$bin/cvevents" 2>&1; }
said() {  # said OUTPUT TEXT...: OUTPUT holds every TEXT
  local out="$1" text
  shift
  for text in "$@"; do
    case "$out" in *"$text"*) ;; *) return 1 ;; esac
  done
}

# ---- The administrator's own root and a backup of it whose archive root is the store ----
area="$top/admin"
mkdir -m 0755 "$area"
chown "$adm:$adm" "$area"
own() { as "$adm" env CORVANE_ROOT="$area/root" "$@"; }
own "$bin/cvreg" import "$source_dir/config/first-run.reg" >/dev/null
own "$bin/cvregsvr" "$library/libCorvaneModule.so" "$library/libZLControlService.so" >/dev/null ||
  fail "the administrator's own registration"
own "$bin/cvvault" install --register-root "V=$area/vaults" '<local>\V\V' >/dev/null || fail "the administrator's vault"
printf 'Admin-backup-1\n' | own "$bin/cvbackup" password --password-fd 0 >/dev/null || fail "the own backup password"
make_backup() {  # make_backup ARCHIVE_ROOT NAME: a backup of the own root naming ARCHIVE_ROOT
  own "$bin/cvreg" add "$server_key\\Vaults\\V\\ArchiveTable" /v ArchiveTable0 /d "$1" /f >/dev/null ||
    fail "the own archive table"
  own "$bin/cvbackup" schedule --folder "$area/$2" --mode daily --at 02:00 >/dev/null || fail "the own backup folder"
  own "$bin/cvbackup" now >/dev/null || fail "the own backup of $1"
  chmod -R a+rX "$area"
}
make_backup "$secrets" evil
make_backup "$area/archive" fine
mkdir -p "$area/archive"

before_store="$(store)"
before_registry="$(registry)"

# ---- 1. restore of a backup whose archive root is the secret store ----
out="$(printf 'Admin-backup-1\n' |
  as "$adm" pkexec --user corvane "$bin/cvbackup" restore --password-fd 0 "$area/evil/Backup.dat" 2>&1)"
status=$?
[ "$status" = 1 ] || fail "restore naming $secrets as an archive root: exit $status, not 1: $out"
said "$out" "$secrets lies in the server's own data in the state root $installed_root" "nothing was written" ||
  fail "the refused restore does not say why: $out"
[ "$(registry)" = "$before_registry" ] || fail "the refused restore changed the registry"
said "$(events)" "Restore of the settings from $area/evil/Backup.dat into the state root $installed_root by 'cvadmin': refused" ||
  fail "no event-log line of the refused restore: $(events | tail -n 5)"

# ---- 2. relocate with the secret store as the source ----
table="$server_key\\Vaults\\Demo\\ArchiveTable"
table1="$(reg query "$table" /v ArchiveTable1)" || fail "the Demo vault has no ArchiveTable1: $table1"
table1="$(printf '%s\n' "$table1" | sed -n 's/.*REG_SZ *//p')"
reg add "$table" /v ArchiveTable1 /d "$secrets" /f >/dev/null
chown -R "$svc:$svc" "$installed_root"
mkdir -m 0777 "$top/loot"
out="$(printf 'Demo\n1\n%s\n%s\n' "$secrets" "$top/loot/secrets" | as "$adm" pkexec --user corvane "$helper" relocate 2>&1)"
said "$out" "the source $secrets lies in the server's own data" "Nothing was moved" ||
  fail "relocate from the secret store was not refused in words: $out"
[ "$(store)" = "$before_store" ] || fail "relocate from the secret store changed it"
[ -z "$(ls -A "$top/loot")" ] || fail "the secrets were copied out: $(ls -AR "$top/loot")"
reg add "$table" /v ArchiveTable1 /d "$table1" /f >/dev/null  # as it was

# ---- 3. relocate of a real archive folder into the state root's log folder ----
demo0="$(reg query "$server_key\\Vaults\\Demo\\ArchiveTable" /v ArchiveTable0 | sed -n 's/.*REG_SZ *//p')"
[ -d "$demo0" ] || fail "the Demo vault's archive folder 0 is no folder: '$demo0'"
out="$(printf 'Demo\n0\n%s\n%s\n' "$demo0" "$installed_root/log/archive" |
  as "$adm" pkexec --user corvane "$helper" relocate 2>&1)"
said "$out" "the destination $installed_root/log/archive lies in the server's own data" ||
  fail "relocate into the log folder was not refused in words: $out"
[ ! -e "$installed_root/log/archive" ] || fail "relocate into the log folder made it"

# ---- 4. the registry verb registering the store, or the root, as a root folder ----
for folder in "$secrets" "$installed_root"; do
  change="$(printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\%s\\Computers\\<local>\\Loot]\n@="%s"\n' \
    'Software\Quillmont\Applications\Halvane Tavrell\Corvane' "$folder")"
  out="$(printf '%s\n' "$change" | as "$adm" pkexec --user corvane "$helper" registry 2>&1)"
  said "$out" "$folder" "Nothing was written" || fail "the registry verb registered $folder as a root folder: $out"
done
[ "$(registry)" = "$before_registry" ] || fail "the refused registry changes changed the registry"
[ "$(store)" = "$before_store" ] || fail "the attempts changed the secret store"

# ---- The same verbs with folders outside the server's data work, and are logged ----
change="$(printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\%s\\Computers\\<local>\\Outside]\n@="%s"\n' \
  'Software\Quillmont\Applications\Halvane Tavrell\Corvane' "$top/outside")"
out="$(printf '%s\n' "$change" | as "$adm" pkexec --user corvane "$helper" registry 2>&1)"
[ "$out" = 0x00000000 ] || fail "the registry verb with a root folder outside the state root: $out"
mkdir -m 0755 "$top/moved"
chown "$svc:$svc" "$top/moved"
out="$(printf 'Demo\n0\n%s\n%s\n' "$demo0" "$top/moved/0" | as "$adm" pkexec --user corvane "$helper" relocate 2>&1)"
said "$out" "moved 0" "0x00000000" || fail "a relocation outside the state root: $out"
said "$(events)" "Relocation of archive folder 0 of vault 'Demo' from \"$demo0\" to \"$top/moved/0\" by 'cvadmin': done" ||
  fail "no event-log line of the relocation: $(events | tail -n 5)"
out="$(printf 'Admin-backup-1\n' |
  as "$adm" pkexec --user corvane "$bin/cvbackup" restore --password-fd 0 "$area/fine/Backup.dat" 2>&1)"
status=$?
# (4: a secret of the administrator's root the store could not keep; 5: a folder named)
case "$status" in 0 | 4 | 5) ;; *) fail "a restore whose archive root is outside the state root: exit $status: $out" ;; esac
said "$(events)" "Restore of the settings from $area/fine/Backup.dat into the state root $installed_root by 'cvadmin': done" \
  "ArchiveTable0 of vault 'V' to \"$area/archive\"" ||
  fail "no event-log line of the restore: $(events | tail -n 5)"
[ "$(store)" = "$before_store" ] || [ -n "$(ls -A "$secrets")" ] || fail "the secret store is gone"

if [ "$failures" -ne 0 ]; then
  echo "polkitd said:"
  cat "$top/polkitd.log"
fi
finish "every attempt on the server's own data refused in words; relocation and restore work and are logged"
