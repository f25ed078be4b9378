#!/usr/bin/env bash
# The installed server as a Debian administrator meets it, end to end:
#
#   installed-layout-test.sh BUILD_FOLDER SOURCE_FOLDER
#
# The Debian packages are made from the build folder (cpack) and installed with dpkg in a
# private system (scripts/lib/system-namespace.sh: a mount, process and network
# namespace whose /usr, /etc, /var and /run are overlays that go with it, a /tmp and a
# /srv of its own), so the machine is not changed and nothing stays installed. Inside:
#   - what the machine has of Corvane is hidden first (scripts/lib/system-namespace.sh:
#     ns_forget_corvane, ns_forget_accounts): its packages, state root, logs and
#     accounts corvane, cvadmin and cvcolleague, so that on an administrator's machine,
#     where the packages are installed and cvadmin exists, the packages install anew and
#     the accounts are the test's own; a set-up step that fails ends the test with its
#     words (must, scripts/tests/lib.sh);
#   - the packages' scripts make the account corvane and the state root /var/lib/corvane;
#     the administrator sets the server up as docs/installing.md says (a first start and
#     stop through the helper, whose start runs the unit's preparation step
#     corvane-prepare as the unit does, never by hand; cvsetup install, a vault Demo, the
#     account corvane in the group shadow) and adds two accounts: cvadmin in the group corvane, and cvcolleague, who
#     is not; a rule of polkit grants cvadmin the program's actions (it stands in for the
#     administrator who types a password when polkit asks), and none of them to
#     cvcolleague;
#   - a system bus and polkitd run (without systemd, as the service does: its start goes
#     through the program's helper and pkexec);
#   - the installed configuration program CorvaneGUI runs as cvadmin on an X display of
#     its own (Xvfb at 144 DPI, a window manager): its main window lists Demo, its DPI
#     helper reads the screen's DPI, Start Server starts the service as its account
#     through pkexec, and Settings, Backup Settings and New Root Folder open on the
#     installed server; each window is saved as a picture in
#     BUILD_FOLDER/screenshots/installed-layout/;
#   - the program's presenters (the driver cvroaddriver, through the installed helper,
#     pkexec and polkit as the program runs them) as cvadmin: a settings dialog's save,
#     New Root Folder, Backup Settings' save (the installed cvbackup), the service's stop
#     and start, the vault settings' log-in to the server of this computer and its
#     replication of the vault's settings, the archive location page and its credentials,
#     the account dialog of a folder on another computer, and a folder's network name
#     (a share of this computer's smb.conf); each read back from outside (cvreg, cvbackup
#     show, the folder's owner and ACL, a log-in on the server's port);
#   - the program on a state root of the service account's other than the installed one
#     says why it cannot change it (the helper serves the installed root only);
#   - cvcolleague: the program refuses them at its start, the presenters and pkexec
#     change nothing, and the installed root is as it was.
# Not root, or without unshare, dpkg-deb, cpack or the programs scripts/setup.sh
# installs: skipped (exit 77) with the reason.
set -uo pipefail
build="$1"
source_dir="$2"
# shellcheck source=../lib/system-namespace.sh
source "$source_dir/scripts/lib/system-namespace.sh"
shots="$build/screenshots/installed-layout"

if [ -z "${CORVANE_NS_INNER:-}" ]; then
  [ "$(id -u)" = 0 ] || ns_skip "not root: the packages are installed with dpkg in a namespace of its own"
  for program in unshare dpkg-deb dpkg cpack; do
    command -v "$program" >/dev/null || ns_skip "$program is not installed"
  done
  for program in pkexec dbus-daemon busctl setpriv runuser useradd usermod chpasswd ip Xvfb xdotool xprop openbox \
    getfacl; do
    command -v "$program" >/dev/null || ns_skip "$program is not installed (scripts/setup.sh installs it)"
  done
  [ -x "$build/bin/cvroaddriver" ] || ns_skip "the build has no cvroaddriver"
  rm -rf "$shots"
  mkdir -p "$shots"
  ns_enter --net "$0" "$@"
fi

started=$SECONDS
step() { echo "[$((SECONDS - started)) s] $*"; }
# fail (a check: counted, the test goes on) and must (a set-up step: the test ends).
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
# Waits until FILE has a line matching the extended expression RE (at most SECONDS),
# reading the file as it grows.
wait_line() {
  local file="$1" re="$2" seconds="${3:-60}"
  touch "$file"
  timeout "$seconds" grep -qE -m1 "$re" <(tail -n +1 -f "$file" 2>/dev/null)
}

# ---- The private system ----
ip link set lo up || ns_skip "no loopback in the private network"
ns_private_tmp "$source_dir" "$build"
ns_private_dir /srv 0755 "$source_dir" "$build"
top="$(mktemp -d)"
ns_overlay_system "$top"
rm -rf /run/systemd/system  # no systemd runs here: the service starts as without it
# A machine where Corvane is installed, or where an administrator made the account
# cvadmin as docs/installing.md says, looks here like one without: its packages, state
# root and accounts are hidden, so that the packages install anew and the accounts below
# are the test's own.
ns_forget_corvane "$build"
ns_forget_accounts corvane cvadmin cvcolleague

# ---- The packages, built from the build folder and installed ----
# The packages' files and scripts as shipped, made quickly: stripped without the
# -dbgsym packages and without dpkg-shlibdeps' library dependencies (what
# install_tree_and_service checks of the shipped packages: minutes on a loaded machine).
packages="$top/packages"
step "cpack"
if ! (cd "$build" && cpack -G DEB -B "$packages" -D CPACK_DEBIAN_DEBUGINFO_PACKAGE=OFF -D CPACK_STRIP_FILES=ON \
  -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip) >"$top/cpack.log" 2>&1; then
  tail -20 "$top/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
server_deb="$(ls "$packages"/corvane_*.deb)"
config_deb="$(ls "$packages"/corvane-config_*.deb)"
step "dpkg -i"
if ! dpkg -i "$server_deb" "$config_deb" >"$top/dpkg.log" 2>&1; then
  cat "$top/dpkg.log"
  echo "FAIL: dpkg -i corvane corvane-config"
  exit 1
fi
for p in corvane corvane-config; do
  [ "$(dpkg-query -W -f '${Status}' "$p" 2>&1)" = "install ok installed" ] || fail "$p is not installed"
done
id corvane >/dev/null 2>&1 || fail "the package made no account corvane"
[ "$(stat -c '%U:%G %a' /var/lib/corvane 2>&1)" = "corvane:corvane 750" ] ||
  fail "the package's state root: $(stat -c '%U:%G %a' /var/lib/corvane 2>&1)"

# ---- The administrator's set-up (docs/installing.md) and the accounts ----
server_key='HKLM\Software\Quillmont\Applications\Halvane Tavrell\Corvane'
port=3030 # the installed default; the network is this test's own
admin_pw='Installed admin 1'
must "useradd cvadmin" useradd --no-create-home --home-dir / --shell /bin/sh --groups corvane cvadmin
must "useradd cvcolleague" useradd --no-create-home --home-dir / --shell /bin/sh cvcolleague
must "usermod -aG shadow corvane" usermod -aG shadow corvane
admin_account_pw='cvadmin system pw'
must "chpasswd cvadmin" chpasswd <<<"cvadmin:$admin_account_pw"
adm="$(id -u cvadmin)" col="$(id -u cvcolleague)"
[ "$(id -nG cvadmin 2>&1)" = "cvadmin corvane" ] || { echo "FAIL: cvadmin is not in the group corvane: $(id cvadmin 2>&1)"; exit 1; }
id -nG corvane 2>&1 | grep -qw shadow || { echo "FAIL: corvane is not in the group shadow: $(id corvane 2>&1)"; exit 1; }
[ "$(getent passwd corvane | cut -d: -f6)" = /var/lib/corvane ] ||
  { echo "FAIL: the package's account corvane: $(getent passwd corvane)"; exit 1; }
svc_do() { runuser -u corvane -- "$@"; }
# Without systemd the first start prepares the state root as the unit's does (its step
# corvane-prepare: first-run.reg's settings, the components' registration), which the
# tools below need: the helper's start as the service account, then its stop.
svc_do /usr/lib/corvane/cvguihelper service start >"$top/first-start.txt" 2>&1 ||
  fail "the first start: $(cat "$top/first-start.txt")"
for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
svc_do /usr/lib/corvane/cvguihelper service stop >"$top/first-stop.txt" 2>&1 ||
  fail "the first stop: $(cat "$top/first-stop.txt") $(cat "$top/first-start.txt")"
for _ in $(seq 300); do [ -e /var/lib/corvane/CorvaneService.pid ] || break; sleep 0.1; done
printf '%s\n' "$admin_pw" | svc_do cvsetup install --root-folder /var/lib/corvane/vaults --admin-password-file - \
  --can-create cvadmin --can-attach cvadmin >"$top/setup.txt" 2>&1 || fail "cvsetup install: $(cat "$top/setup.txt")"
svc_do cvvault install --description 'Demo vault' '<local>\Archives\Demo' >"$top/vault.txt" 2>&1 ||
  fail "cvvault install: $(cat "$top/vault.txt")"
# Where the administrator keeps archives and backups.
must "make /srv/corvane" install -d -o corvane -g corvane -m 0750 /srv/corvane
must "make /etc/polkit-1/rules.d" mkdir -p /etc/polkit-1/rules.d
must "write the polkit rule" tee /etc/polkit-1/rules.d/10-corvane-installed-test.rules <<'RULES'
polkit.addRule(function(action, subject) {
  if (subject.user == "cvadmin" && action.id.indexOf("org.corvane.config.") == 0) return polkit.Result.YES;
});
RULES
# A share of this computer's Samba configuration, for the network name of a folder.
must "make /etc/samba" mkdir -p /etc/samba
must "write smb.conf" tee /etc/samba/smb.conf <<<$'[global]\n  workgroup = TEST\n[parts]\n  path = /srv/corvane/Parts'
ns_start_bus_and_polkit "$top"

registry_now() { svc_do cvreg query 'HKLM\Software' /s 2>&1; }
# The installed root: every file's bytes but the registry's database and the pid file,
# every name, and the registry's keys and values but the stamp the running server's own
# backup clean-up writes at whole minutes (LastBackupCleanupTimeUTC; with it the count of
# values), which a snapshot across a minute's turn would take for a change.
snapshot() {
  find /var/lib/corvane /srv/corvane -type f ! -name 'registry.db*' ! -name '*.pid' ! -path '*/log/*' -print0 |
    sort -z | xargs -0 -r sha256sum
  find /var/lib/corvane /srv/corvane ! -path '*/log/*' -print | sort
  registry_now | grep -v -e '^ *LastBackupCleanupTimeUTC ' -e '^End of search: '
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
server_pid() { cat /var/lib/corvane/CorvaneService.pid 2>/dev/null; }

# ---- The installed program on the display, as cvadmin ----
logs="$shots/logs"  # the programs' output, kept with the pictures
must "make $logs" mkdir -p "$logs"
must "open $logs" chmod 0777 "$logs"
runtime="$top/runtime"
must "make the accounts' folders" mkdir -p "$runtime/admin" "$runtime/colleague" "$shots/admin" "$shots/colleague" \
  "$shots/other-root"
must "give cvadmin its folders" chown "$adm" "$runtime/admin" "$shots/admin" "$shots/other-root"
must "give cvcolleague its folders" chown "$col" "$runtime/colleague" "$shots/colleague"
must "close the runtime folders" chmod 0700 "$runtime/admin" "$runtime/colleague"
Xvfb :7 -screen 0 1280x960x24 -dpi 144 -nolisten tcp >"$top/xvfb.log" 2>&1 &
for _ in $(seq 200); do [ -S /tmp/.X11-unix/X7 ] && break; sleep 0.05; done
[ -S /tmp/.X11-unix/X7 ] || ns_skip "Xvfb does not start here: $(cat "$top/xvfb.log")"
export DISPLAY=:7
openbox >"$top/openbox.log" 2>&1 &
for _ in $(seq 200); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.05; done
# The program as ACCOUNT (its output in OUT), in the background; stop_gui ends it.
start_gui() { # ACCOUNT OUT ENV...
  local account="$1" output="$2"
  shift 2
  ns_as "$account" env "$@" /usr/bin/CorvaneGUI >"$output" 2>"$output.err" &
  gui=$!
}
stop_gui() { # the program (setpriv's child of the background job, by its id)
  local program
  program="$(pgrep -P "$gui")"
  [ -n "$program" ] && kill "$program" 2>/dev/null
  wait "$gui" 2>/dev/null
}
gui_env() { # ACCOUNT: the program's environment
  echo DISPLAY=:7 CORVANE_GUI_EVENTS=1 "CORVANE_GUI_SCREENSHOTS=$shots/$1" "XDG_RUNTIME_DIR=$runtime/$1" \
    QT_QPA_PLATFORM=xcb QT_FONT_DPI=144 DBUS_SESSION_BUS_ADDRESS=disabled:
}
# Gives the window TITLE the keyboard: activated (and, when the window manager does not
# answer in time, focused directly) again until the program says that this window has
# the focus. On a loaded display server an activation may time out, and keys pressed
# then go nowhere (after a dialog closes the program may have no focus at all).
focus_window() { # TITLE
  local how
  for how in windowactivate windowfocus windowactivate windowfocus; do
    xdotool search --sync --onlyvisible --name "^$1\$" "$how" --sync >/dev/null 2>&1
    for _ in $(seq 30); do
      [ "$(grep '^focus-window ' "$out" | tail -n 1)" = "focus-window $1" ] && return 0
      sleep 0.1
    done
  done
  return 1
}
# Presses KEYS in the main window and waits for a line matching RE in the program's
# output after the first SKIP such lines.
command_of_window() {
  local keys="$1" re="$2" skip="${3:-0}"
  for _ in 1 2 3; do
    focus_window CorvaneGUI || continue
    # shellcheck disable=SC2086
    xdotool key --delay 150 $keys
    touch "$out"
    timeout 20 grep -qE -m$((skip + 1)) "$re" <(tail -n +1 -f "$out" 2>/dev/null) && return 0
    xdotool key Escape
  done
  return 1
}
# Opens a dialog of the Tools menu (KEYS), waits for it and closes it with CLOSE.
open_dialog() {
  local keys="$1" title="$2" close="$3" n
  n=$(grep -c "^dialog-shown [0-9]* $title\$" "$out")
  command_of_window "$keys" "^dialog-shown [0-9]+ $title\$" "$n" || {
    fail "the window $title did not open: $(tail -5 "$out")"
    return 1
  }
  focus_window "$title" || fail "the window $title did not take the focus: $(tail -5 "$out")"
  xdotool key "$close"
  for _ in $(seq 100); do
    xdotool search --onlyvisible --name "^$title\$" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  fail "the window $title did not close on $close"
}

step "the program as cvadmin"
out="$logs/admin.out"
# shellcheck disable=SC2046
start_gui "$adm" "$out" $(gui_env admin)
if ! wait_line "$out" '^list Demo$' 60; then
  fail "the installed program showed no main window with Demo: $(cat "$out" "$out.err")"
else
  # (the DPI helper's rules at 144 DPI: kit/tests/DpiHelperTest.cpp)
  grep -qx 'dpi 144 tree-image 32' "$out" ||
    fail "the DPI helper does not follow the 144-DPI screen: $(grep '^dpi ' "$out")"
  # Start Server: the helper, through pkexec, starts the service as its account.
  listening && fail "the service runs before Start Server"
  for _ in 1 2 3; do
    focus_window CorvaneGUI || continue
    xdotool key --delay 150 alt+t s
    for _ in $(seq 150); do listening && break; sleep 0.1; done
    listening && break
    xdotool key Escape
  done
  if ! listening; then
    fail "Start Server started no service: $(tail -5 "$out" "$out.err")"
  else
    pid="$(server_pid)"
    [ "$(stat -c %U "/proc/$pid" 2>&1)" = corvane ] || fail "the service does not run as corvane: $(ps -o user,pid,args -p "$pid")"
    groups="$(awk '/^Groups:/ {$1=""; print}' "/proc/$pid/status" 2>/dev/null)"
    grep -qw "$(getent group shadow | cut -d: -f3)" <<<"$groups" ||
      fail "the service started from the program lacks the group shadow: $groups"
  fi
  open_dialog "alt+t e" "Settings" Return
  open_dialog "alt+t b" "Backup Settings" Escape
  open_dialog "alt+t n" "Create New Root Folder" Escape
  grep '^prompt ' "$out" >"$top/admin.prompts"
  [ ! -s "$top/admin.prompts" ] || fail "the program told the administrator: $(cat "$top/admin.prompts")"
fi
stop_gui

# ---- The presenters as cvadmin, through pkexec and polkit as the program runs them ----
driver() { # ACCOUNT ROOT STEP...: the driver as ACCOUNT on ROOT, standing input from the caller
  local account="$1" root="$2"
  shift 2
  ns_as "$account" "$build/bin/cvroaddriver" --root "$root" --helper /usr/lib/corvane/cvguihelper \
    --cvbackup /usr/bin/cvbackup -- "$@"
}
step "the presenters as cvadmin"
said="$(printf '%s\n%s\n' 'Backup pw 1' "$admin_account_pw" | driver "$adm" /var/lib/corvane \
  notifications 7 root-folder Parts /srv/corvane/Parts backup /srv/corvane/backups \
  service-stop service-state service-start service-state vault-login Demo "$port" cvadmin archive-locations Demo \
  credential //nosuchhost.invalid/projects/vaults network-name /srv/corvane/Parts 2>&1)"
echo "$said" >"$logs/driver.out"
for step in notifications root-folder backup service-stop service-start vault-login archive-locations credential \
  network-name; do
  grep -qx "ok $step" <<<"$said" || fail "the administrator's $step: $(grep "$step" <<<"$said")"
done
[ "$(grep -x 'running\|stopped' <<<"$said" | tr '\n' ' ')" = "stopped running " ] ||
  fail "the service's state after stop and start: $said"
listening || fail "the service does not listen after the driver's start"
out="$(svc_do cvreg query "$server_key\\Notifications" /v SendInterval 2>&1)"
grep -q 'SendInterval *REG_DWORD *0x7' <<<"$out" || fail "the settings' save did not reach the installed root: $out"
out="$(svc_do cvreg query "$server_key\\Computers\\<local>\\Parts" /ve 2>&1)"
grep -q '/srv/corvane/Parts' <<<"$out" || fail "New Root Folder registered no folder: $out"
[ "$(stat -c %U /srv/corvane/Parts 2>&1)" = corvane ] || fail "the new root folder is not the service account's"
getfacl -p /srv/corvane/Parts 2>/dev/null | grep -q '^default:user:corvane:rwx' ||
  fail "the new root folder has no default entry of the service account"
out="$(svc_do cvbackup show 2>&1)"
grep -q '/srv/corvane/backups' <<<"$out" || fail "Backup Settings' save is not in cvbackup show: $out"
grep -qx 'location /var/lib/corvane/vaults/Demo 0-F 16 no-account' <<<"$said" ||
  fail "the archive location page: $(grep '^location' <<<"$said")"
grep -q '^login-attempts 8 1 ' <<<"$said" || fail "the vault log-in's attempts: $(grep '^login-attempts' <<<"$said")"
grep -q '^told: The computer name "nosuchhost.invalid" is unknown' <<<"$said" || fail "the account dialog told: $(grep '^told' <<<"$said")"
[ -z "$(svc_do cvreg query "$server_key\\Computers\\nosuchhost.invalid" 2>/dev/null)" ] ||
  fail "the refused account was stored"
grep -qix "network-name //$(hostname)/parts" <<<"$said" ||
  fail "the network name of a shared folder: $(grep '^network-name' <<<"$said")"

# ---- Another state root of the service account's: told plainly ----
step "another state root"
other=/srv/corvane/other-root
svc_do env CORVANE_ROOT="$other" cvreg import "$source_dir/config/first-run.reg" >/dev/null 2>&1
svc_do chmod -R g+rX "$other"
said="$(driver "$adm" "$other" notifications 3 2>&1)"
status=$?
[ "$status" = 3 ] || fail "the driver on $other: exit $status, not 3: $said"
grep -q "The state root $other belongs to corvane.*the installed state root /var/lib/corvane only" <<<"$said" ||
  fail "the program on $other did not say why: $said"
out="$logs/other-root.out"
# shellcheck disable=SC2046
start_gui "$adm" "$out" $(gui_env admin | sed "s|$shots/admin|$shots/other-root|") CORVANE_ROOT="$other"
wait_line "$out" '^dialog-shown 1 ' 60 || fail "the program on $other showed no message: $(cat "$out")"
grep -q '^prompt This account may not change the Corvane server' "$out" || fail "the program on $other: $(cat "$out")"
xdotool key Return
stop_gui

# ---- cvcolleague changes nothing ----
step "cvcolleague"
before="$(snapshot)"
out="$logs/colleague.out"
# shellcheck disable=SC2046
start_gui "$col" "$out" $(gui_env colleague)
wait_line "$out" '^dialog-shown 1 ' 60 || fail "the program showed cvcolleague no refusal: $(cat "$out")"
grep -q '^prompt You are not permitted to change the Corvane configuration' "$out" ||
  fail "cvcolleague was told: $(grep '^prompt' "$out")"
grep -q '^main-shown' "$out" && fail "the program opened its main window for cvcolleague"
xdotool key Return
timeout 20 tail --pid="$gui" -f /dev/null
stop_gui
said="$(printf 'x\n' | driver "$col" /var/lib/corvane notifications 1 root-folder Col /srv/corvane/Col \
  backup /srv/corvane/colbackups service-stop 2>&1)"
echo "$said" >"$logs/colleague-driver.out"
# (Stop: the colleague cannot see the service's pid file and takes it as stopped; the
# service still listens, checked below.)
grep -Eq '^ok (notifications|root-folder|backup)' <<<"$said" && fail "a change of cvcolleague's succeeded: $said"
for verb in "service stop" "new-folder /srv/corvane/Col2" "remove-folder <local>\\Archives"; do
  # shellcheck disable=SC2086
  ns_as "$col" pkexec --user corvane /usr/lib/corvane/cvguihelper $verb </dev/null >/dev/null 2>&1
  status=$?
  [ "$status" = 127 ] || fail "pkexec let cvcolleague run the helper's $verb (exit $status)"
done
ns_as "$col" pkexec --user corvane /usr/bin/cvbackup now </dev/null >/dev/null 2>&1
[ "$?" = 127 ] || fail "pkexec let cvcolleague run cvbackup"
listening || fail "the service stopped for cvcolleague"
[ "$(snapshot)" = "$before" ] || fail "cvcolleague changed the installed root: $(diff <(echo "$before") <(snapshot))"

# ---- The pictures ----
for png in admin/main-window admin/dialog-*-Settings admin/dialog-*-Backup-Settings \
  admin/dialog-*-Create-New-Root-Folder other-root/dialog-1-CorvaneGUI colleague/dialog-1-CorvaneGUI; do
  found="$(find "$shots" -path "$shots/$png.png" -size +0 | head -1)"
  [ -n "$found" ] || fail "no picture $png.png: $(ls -R "$shots")"
done
chmod -R a+rX "$shots"
step "done"
# (The service, the bus, polkitd and the display end with the namespace.)
if [ "$failures" -ne 0 ]; then
  echo "the driver said:"
  cat "$logs/driver.out"
  echo "$failures check(s) failed; pictures in $shots"
  exit 1
fi
echo "ok: the packages installed in a private system; the program and its road as cvadmin on the installed server; cvcolleague changed nothing; pictures in $shots"
