#!/usr/bin/env bash
# Installs what is missing, builds what running the server needs and runs it in the
# foreground as the service on the checkout's state root (<checkout>/state, wherever the
# command is started from, unless CORVANE_ROOT says otherwise). On the first run the
# state root gets the settings of config/first-run.reg and the service's registration
# (its systemd unit goes into the state root, not into the system), and the vault "Demo"
# is installed in <state root>/vaults on SQLite. The service's
# messages go to the event log (`build/bin/cvevents --root state --follow`) and, as it
# runs from here, to the console too.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$top/build}"
"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
# Only the programs and libraries a running server uses; ./scripts/test.sh builds the rest.
cmake --build "$build" --target CorvaneService Corvane CorvaneModule ZLControlService cvreg cvregsvr cvevents cvvault \
  cvlogin cvfile cvctl
export CORVANE_ROOT="${CORVANE_ROOT:-$top/state}"
mkdir -p "$CORVANE_ROOT"
bin="$build/bin"
server_key='HKLM\Software\Quillmont\Applications\Halvane Tavrell\Corvane'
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
  "$bin/cvvault" admin-password --password-file "$password_file"
  echo "run: the password of the own user Admin is in $password_file"
  # The account that runs this may administer the server over the control connection
  # (cvctl), logging in with its own system password.
  "$bin/cvreg" add "$server_key\CanCreate" /v UsersList /t REG_MULTI_SZ /d "$(id -un)" /f >/dev/null
  echo "run: $(id -un) may install and manage vaults (cvctl login)"
fi
# The archive storage and vault control modules register their classes (again after a
# rebuild moved them).
"$bin/cvregsvr" "$bin/libCorvaneModule.so" "$bin/libZLControlService.so" >/dev/null
# A new state root gets one vault to work with: "Demo", on SQLite, in <root>/vaults.
# Its database account (which its logged-in users are handed) gets a password made here.
if ! "$bin/cvvault" list | grep -qx Demo; then
  sql_password_file="$(umask 077; mktemp)"
  head -c 18 /dev/urandom | base64 > "$sql_password_file"
  "$bin/cvvault" install --register-root "Vaults=$CORVANE_ROOT/vaults" --description "Demo vault" \
    --sql-user corvane-demo --sql-password-file "$sql_password_file" \
    '<local>\Vaults\Demo' || echo "run: installing the vault Demo failed; the server starts without it" >&2
  rm -f "$sql_password_file"
fi
echo "run: starting the server on $CORVANE_ROOT; messages below and in the event log"
echo "run: ($bin/cvevents --root $CORVANE_ROOT --follow); Ctrl-C stops it"
export CORVANE_CONSOLE_LOG=1
exec "$bin/CorvaneService" -Service
