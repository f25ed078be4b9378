#!/usr/bin/env bash
# The configuration program's command-line modes on the installed packages, as an
# administrator and as a colleague:
#
#   installed-modes-test.sh BUILD_FOLDER SOURCE_FOLDER
#
# The Debian packages are made from the build folder (cpack) and installed with dpkg in a
# private system (scripts/lib/system-namespace.sh: mount, process and network namespaces
# whose /usr, /etc, /var and /run are overlays that go with them), so the machine is not
# changed, whatever it has installed and whichever accounts it has. Inside, the server is
# set up as docs/installing.md says (a first start and stop through the helper as the
# service account, cvsetup install) and stopped; cvadmin (group corvane, granted the
# program's polkit actions by a rule that stands in for the password an administrator
# types) and cvcolleague (neither) are added; a system bus and polkitd run, no systemd.
#   - cvadmin: `CorvaneGUI /start` starts the stopped service as its account through
#     pkexec (exit 0, the port answers, the process is corvane's) and a second one finds
#     it running (exit 0);
#   - cvadmin: `CorvaneGUI /setupsilent` writes the state root itself, which is the
#     service account's: it names that account and how to run the setup (exit 4) and
#     changes nothing;
#   - cvcolleague: `CorvaneGUI /start` with the service stopped says why it may not (exit
#     4) and starts nothing.
# Not root, or without unshare, dpkg-deb, cpack or the programs scripts/setup.sh
# installs: skipped (exit 77) with the reason.
set -uo pipefail
build="$1"
source_dir="$2"
# shellcheck source=../lib/system-namespace.sh
source "$source_dir/scripts/lib/system-namespace.sh"

if [ -z "${CORVANE_NS_INNER:-}" ]; then
  [ "$(id -u)" = 0 ] || ns_skip "not root: the packages are installed with dpkg in a namespace of its own"
  for program in unshare dpkg-deb dpkg cpack pkexec dbus-daemon busctl setpriv runuser useradd usermod ip; do
    command -v "$program" >/dev/null || ns_skip "$program is not installed (scripts/setup.sh installs it)"
  done
  ns_enter --net "$0" "$@"
fi

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
started=$SECONDS
step() { echo "[$((SECONDS - started)) s] $*"; }

# ---- The private system: the machine's installed packages and accounts stay outside ----
ip link set lo up || ns_skip "no loopback in the private network"
ns_private_tmp "$source_dir" "$build"
top="$(mktemp -d)"
ns_overlay_system "$top"
rm -rf /run/systemd/system # no systemd runs here: the service starts as without it
# A machine where the packages are installed or the accounts exist: this system starts
# without them (the packages' state root and accounts are made by dpkg below).
if dpkg-query -W -f '${Status}' corvane-config corvane 2>/dev/null | grep -q 'install ok installed'; then
  dpkg --purge corvane-config corvane >"$top/purge.log" 2>&1 ||
    ns_skip "cannot take the machine's packages out of the private system: $(tail -3 "$top/purge.log")"
fi
rm -rf /var/lib/corvane
for account in cvadmin cvcolleague corvane; do
  if id "$account" >/dev/null 2>&1; then
    userdel "$account" >/dev/null 2>&1 || ns_skip "cannot take the account $account out of the private system"
  fi
  if getent group "$account" >/dev/null; then groupdel "$account" >/dev/null 2>&1; fi
done

# ---- The packages, built from the build folder and installed ----
packages="$top/packages"
step "cpack"
if ! (cd "$build" && cpack -G DEB -B "$packages" -D CPACK_DEBIAN_DEBUGINFO_PACKAGE=OFF -D CPACK_STRIP_FILES=ON \
  -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip) >"$top/cpack.log" 2>&1; then
  tail -20 "$top/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
step "dpkg -i"
if ! dpkg -i "$packages"/corvane_*.deb "$packages"/corvane-config_*.deb >"$top/dpkg.log" 2>&1; then
  cat "$top/dpkg.log"
  echo "FAIL: dpkg -i corvane corvane-config"
  exit 1
fi

# ---- The set-up (docs/installing.md), the accounts, polkit ----
port=3030
useradd --no-create-home --home-dir / --shell /bin/sh --groups corvane cvadmin || fail "useradd cvadmin"
useradd --no-create-home --home-dir / --shell /bin/sh cvcolleague || fail "useradd cvcolleague"
usermod -aG shadow corvane || fail "usermod corvane"
adm="$(id -u cvadmin)" col="$(id -u cvcolleague)"
svc_do() { runuser -u corvane -- "$@"; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
wait_listening() { for _ in $(seq 300); do listening && return 0; sleep 0.1; done; return 1; }
stop_service() {
  svc_do /usr/lib/corvane/cvguihelper service stop >"$top/stop.txt" 2>&1 || fail "a stop: $(cat "$top/stop.txt")"
  for _ in $(seq 300); do [ -e /var/lib/corvane/CorvaneService.pid ] || break; sleep 0.1; done
  listening && fail "the service still listens after its stop"
}
svc_do /usr/lib/corvane/cvguihelper service start >"$top/first-start.txt" 2>&1 ||
  fail "the first start: $(cat "$top/first-start.txt")"
wait_listening || fail "the first start: no server on port $port"
stop_service
printf 'Installed admin 1\n' | svc_do cvsetup install --root-folder /var/lib/corvane/vaults --admin-password-file - \
  --can-create cvadmin --can-attach cvadmin >"$top/setup.txt" 2>&1 || fail "cvsetup install: $(cat "$top/setup.txt")"
mkdir -p /etc/polkit-1/rules.d
cat >/etc/polkit-1/rules.d/10-corvane-modes-test.rules <<'RULES'
polkit.addRule(function(action, subject) {
  if (subject.user == "cvadmin" && action.id.indexOf("org.corvane.config.") == 0) return polkit.Result.YES;
});
RULES
ns_start_bus_and_polkit "$top"

# The installed root: every file's bytes but the registry's database, the pid file and
# the logs, every name, and the registry's keys and values.
snapshot() {
  find /var/lib/corvane -type f ! -name 'registry.db*' ! -name '*.pid' ! -path '*/log/*' -print0 | sort -z |
    xargs -0 -r sha256sum
  find /var/lib/corvane ! -path '*/log/*' -print | sort
  svc_do cvreg query 'HKLM\Software' /s 2>&1
}
# CorvaneGUI MODE... as ACCOUNT: its exit status in $status, its output in $said.
gui_as() {
  local account="$1"
  shift
  said="$(ns_as "$account" env QT_QPA_PLATFORM=offscreen /usr/bin/CorvaneGUI "$@" </dev/null 2>&1)"
  status=$?
}

# ---- cvadmin: /start through the road ----
step "cvadmin: /start"
listening && fail "the service runs before /start"
gui_as "$adm" /start
[ "$status" = 0 ] || fail "/start as cvadmin: exit $status: $said"
[ -z "$said" ] || fail "/start as cvadmin said: $said"
if wait_listening; then
  pid="$(cat /var/lib/corvane/CorvaneService.pid 2>/dev/null)"
  [ "$(stat -c %U "/proc/$pid" 2>&1)" = corvane ] || fail "the service does not run as corvane: $(ps -o user,pid,args -p "$pid")"
else
  fail "/start as cvadmin started no service (exit $status): $said"
fi
gui_as "$adm" /START
[ "$status" = 0 ] || fail "a second /start as cvadmin: exit $status: $said"
stop_service

# ---- cvadmin: /setupsilent names the account the setup runs as ----
step "cvadmin: /setupsilent"
before="$(snapshot)"
gui_as "$adm" /setupsilent
[ "$status" = 4 ] || fail "/setupsilent as cvadmin: exit $status, not 4: $said"
grep -q "state root /var/lib/corvane, which belongs to corvane.*sudo -u corvane CorvaneGUI /setup" <<<"$said" ||
  fail "/setupsilent as cvadmin did not say why: $said"
[ "$(snapshot)" = "$before" ] || fail "/setupsilent as cvadmin changed the installed root: $(diff <(echo "$before") <(snapshot))"

# ---- cvcolleague: /start is refused with words ----
step "cvcolleague: /start"
gui_as "$col" /start
[ "$status" = 4 ] || fail "/start as cvcolleague: exit $status, not 4: $said"
grep -q "not permitted to change the Corvane configuration" <<<"$said" || fail "/start as cvcolleague said: $said"
listening && fail "/start as cvcolleague started the service"

step "done"
if [ "$failures" -ne 0 ]; then
  echo "polkitd said:"
  cat "$top/polkitd.log"
fi
finish "ok: /start through the road as cvadmin, /setupsilent and the colleague's /start refused in words, nothing changed"
