#!/usr/bin/env bash
# Installs what is missing, builds what running the server needs and runs it in the
# foreground as the service on the checkout's state root.
#
#   ./scripts/run.sh [--port PORT] [--root DIR]
#
# --port (or CORVANE_PORT) is the port the server listens on, TCP, and UDP for discovery
# (3030 when neither is given): a new state root gets it before its first start, and a
# root that has settings is changed to it. --root (or CORVANE_ROOT) is the state root
# (<checkout>/state, wherever the command is started from, when neither is given). On
# the first run the state root gets the settings of config/first-run.reg and the
# service's registration (its systemd unit goes into the state root, not into the
# system), then the setup wizard's silent installation (cvsetup): the archive root
# folder <state root>/vaults, the password of the own user Admin and who may administer
# the server; the vault "Demo" is installed in that root folder on SQLite. The service's
# messages go to the event log (`build/bin/cvevents --follow`) and, as it
# runs from here, to the console too.
#
# A start with nothing to build is quick: the packages are checked again only when
# scripts/setup.sh changed since it last ran to the end (its stamp in the build folder),
# and cmake configures only a build folder that is not configured yet (the build itself
# runs cmake again when a CMake file changed). The build folder is the one
# scripts/test.sh builds, configured alike (scripts/lib/build.sh): what one built the
# other does not build again, one build runs in it at a time, and CORVANE_JOBS caps the
# parallel jobs of both.
#
# The administrator of the control connection (cvctl) is the system account
# CORVANE_ADMIN_ACCOUNT, else the account that ran sudo, else the one running this; it
# logs in with its own system password, so run.sh says what to do when that account has
# none that can be used (root's is locked on a stock Debian machine).
# CORVANE_RUN_PREPARE_ONLY=1 does everything but start the server.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$top/build}"
# shellcheck source=lib/build.sh
. "$top/scripts/lib/build.sh"
usage() {
  echo "usage: $0 [--port PORT] [--root DIR]   (or CORVANE_PORT, CORVANE_ROOT)"
}
port="${CORVANE_PORT:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --port) [ $# -ge 2 ] || { usage >&2; exit 2; }; port="$2"; shift 2 ;;
    --port=*) port="${1#--port=}"; shift ;;
    --root) [ $# -ge 2 ] || { usage >&2; exit 2; }; CORVANE_ROOT="$2"; shift 2 ;;
    --root=*) CORVANE_ROOT="${1#--root=}"; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
if [ -n "$port" ] && { ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; }; then
  echo "run: the port must be a number from 1 to 65535, not '$port'" >&2
  exit 2
fi
if [ -n "${CORVANE_ROOT:-}" ]; then
  mkdir -p "$CORVANE_ROOT"
  CORVANE_ROOT="$(cd "$CORVANE_ROOT" && pwd)"
fi
setup_stamp="$build/setup.stamp"
setup_sum="$(sha256sum "$top/scripts/setup.sh" | cut -d' ' -f1)"
if [ "$(cat "$setup_stamp" 2>/dev/null)" != "$setup_sum" ]; then
  "$top/scripts/setup.sh"
  mkdir -p "$build"
  printf '%s\n' "$setup_sum" > "$setup_stamp"
fi
# The programs and libraries a running server uses and the administrators' tools;
# ./scripts/test.sh builds the rest.
corvane_build "$top" "$build" OFF CorvaneService Corvane CorvaneModule ZLControlService cvreg cvregsvr cvevents \
  cvvault cvlogin cvfile cvctl cvstatus cvbackup cvsetup cvvrl
# What this script, the tools and the server make in the state root from here on is
# private to this account (files 0640, folders 0750); a state root made by an older run
# loses "other" below. The build above ran under the caller's own mask: the build folder
# holds no secret, and the tests run its programs as other accounts.
umask 027
export CORVANE_ROOT="${CORVANE_ROOT:-$top/state}"
mkdir -p "$CORVANE_ROOT"
chmod o-rwx "$CORVANE_ROOT"
bin="$build/bin"
server_key='HKLM\Software\Quillmont\Applications\Halvane Tavrell\Corvane'
admin="${CORVANE_ADMIN_ACCOUNT:-${SUDO_USER:-$(id -un)}}"
if ! getent passwd "$admin" >/dev/null; then
  echo "run: there is no system account '$admin' (CORVANE_ADMIN_ACCOUNT) on this computer" >&2
  exit 1
fi
# cvctl logs in with the administrator's system password (PAM, service corvane): an
# account whose password is locked or empty cannot log in. `passwd -S` tells (as root,
# or for one's own account); when it cannot be asked nothing is said.
admin_advice() {
  local state
  state="$(passwd -S "$admin" 2>/dev/null | awk '{print $2}')" || true
  case "$state" in
    P | "") return 0 ;;
    L) state="locked" ;;
    NP) state="empty" ;;
  esac
  # Said once per state root, account and state: a marker there remembers it.
  local marker="$CORVANE_ROOT/.admin-advice-$admin-$state"
  [ -e "$marker" ] && return 0
  touch "$marker" 2>/dev/null || true
  cat >&2 <<ADVICE
run: the password of '$admin' is $state, so cvctl cannot log in as $admin. Either
run:   give it a password:  passwd $admin
run:   or name an account that has one (made here if need be, e.g.
run:     useradd --create-home cvadmin && passwd cvadmin):
run:     CORVANE_ADMIN_ACCOUNT=cvadmin $0
run:   or log in with a Kerberos ticket instead: cvctl --ticket ...
ADVICE
}
if ! "$bin/cvreg" query "$server_key" >/dev/null 2>&1; then
  echo "run: new state root $CORVANE_ROOT"
  if ! out="$("$bin/cvreg" import "$top/config/first-run.reg" 2>&1)"; then
    echo "run: importing config/first-run.reg failed: $out" >&2
    exit 1
  fi
  echo "run: settings imported from config/first-run.reg"
  CORVANE_UNIT_DIR="$CORVANE_ROOT/systemd" "$bin/CorvaneService" -RegServer
  echo "run: service registered (unit in $CORVANE_ROOT/systemd)"
  # The own user Admin of the vaults gets a password of its own, made here once and
  # kept where only this account can read it (or CORVANE_ADMIN_PASSWORD when given).
  password_file="$CORVANE_ROOT/initial-admin-password"
  (umask 077; if [ -n "${CORVANE_ADMIN_PASSWORD:-}" ]; then printf '%s\n' "$CORVANE_ADMIN_PASSWORD";
   else head -c 18 /dev/urandom | base64; fi > "$password_file")
  # The setup wizard's silent installation: the archive root folder, the password of
  # Admin, and the administrator's account, which may administer the server over the
  # control connection (cvctl), logging in with its own system password.
  if ! "$bin/cvsetup" install --root-folder "$CORVANE_ROOT/vaults" --admin-password-file "$password_file" \
    --can-create "$admin" --can-attach "$admin"; then
    # The next start begins the new root again.
    "$bin/cvreg" delete "$server_key" /f >/dev/null 2>&1 || true
    echo "run: the setup of the new state root failed (see above); nothing of it was kept" >&2
    exit 1
  fi
  echo "run: set up by cvsetup: the archive root folder $CORVANE_ROOT/vaults (<local>\\Archives)"
  echo "run: the password of the own user Admin is in $password_file"
  echo "run: $admin may install and manage vaults (cvctl login)"
elif [ -n "${CORVANE_ADMIN_ACCOUNT:-}" ]; then
  # An account named on a root that has settings already joins the list.
  listed="$("$bin/cvreg" query "$server_key\CanCreate" /v UsersList 2>/dev/null |
    sed -n 's/^ *UsersList *REG_MULTI_SZ *//p')"
  if ! printf '%s' "$listed" | sed 's/\\0/\n/g' | grep -qxF "$admin"; then
    "$bin/cvreg" add "$server_key\CanCreate" /v UsersList /t REG_MULTI_SZ \
      /d "${listed:+$listed\\0}$admin" /f >/dev/null
    echo "run: $admin may install and manage vaults (cvctl login)"
  fi
fi
# The port chosen (--port, CORVANE_PORT) replaces the one of config/first-run.reg on a new
# root and the one an older start set on a root that has settings.
if [ -n "$port" ]; then
  current="$("$bin/cvreg" query "$server_key" /v ServerPort 2>/dev/null |
    sed -n 's/^ *ServerPort *REG_DWORD *//p')"
  if [ -z "$current" ] || [ "$((current))" -ne "$port" ]; then
    "$bin/cvreg" add "$server_key" /v ServerPort /t REG_DWORD /d "$port" /f >/dev/null
    echo "run: the server listens on port $port (ServerPort)"
  fi
fi
admin_advice
# The archive storage and vault control modules register their classes (again after a
# rebuild moved them).
"$bin/cvregsvr" "$bin/libCorvaneModule.so" "$bin/libZLControlService.so" >/dev/null
# A new state root gets one vault to work with: "Demo", on SQLite, in the archive root
# folder <root>/vaults that cvsetup registered as <local>\Archives (a root set up before
# that registered it as <local>\Vaults). Its database account (which its logged-in
# users are handed) gets a password made here.
if ! "$bin/cvvault" list | grep -qx Demo; then
  sql_password_file="$(umask 077; mktemp)"
  head -c 18 /dev/urandom | base64 > "$sql_password_file"
  folder='<local>\Archives'
  if ! "$bin/cvreg" query "$server_key\Computers\<local>\Archives" >/dev/null 2>&1; then
    folder='<local>\Vaults'
    "$bin/cvvault" install --register-root "Vaults=$CORVANE_ROOT/vaults" --description "Demo vault" \
      --sql-user corvane-demo --sql-password-file "$sql_password_file" "$folder\Demo" ||
      echo "run: installing the vault Demo failed; the server starts without it" >&2
  else
    "$bin/cvvault" install --description "Demo vault" \
      --sql-user corvane-demo --sql-password-file "$sql_password_file" "$folder\Demo" ||
      echo "run: installing the vault Demo failed; the server starts without it" >&2
  fi
  rm -f "$sql_password_file"
fi
if [ -n "${CORVANE_RUN_PREPARE_ONLY:-}" ]; then
  echo "run: $CORVANE_ROOT is ready; the server is not started (CORVANE_RUN_PREPARE_ONLY)"
  exit 0
fi
echo "run: starting the server on $CORVANE_ROOT; messages below and in the event log"
echo "run: ($bin/cvevents --root $CORVANE_ROOT --follow); Ctrl-C stops it"
export CORVANE_CONSOLE_LOG=1
exec "$bin/CorvaneService" -Service
