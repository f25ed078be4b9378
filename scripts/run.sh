#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it in the foreground as the
# service on a state root in the working folder (./state unless CORVANE_ROOT says
# otherwise). On the first run the state root gets the settings of config/first-run.reg
# and the service's registration (its systemd unit goes into the state root, not into
# the system). Messages go to the event log: `build/bin/cvevents --root ./state -f`.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$top/build}"
"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build"
export CORVANE_ROOT="${CORVANE_ROOT:-$PWD/state}"
mkdir -p "$CORVANE_ROOT"
bin="$build/bin"
server_key='HKLM\Software\Quillmont\Applications\Halvane Tavrell\Corvane'
if ! "$bin/cvreg" query "$server_key" >/dev/null 2>&1; then
  echo "run: new state root $CORVANE_ROOT: importing config/first-run.reg"
  "$bin/cvreg" import "$top/config/first-run.reg"
  CORVANE_UNIT_DIR="$CORVANE_ROOT/systemd" "$bin/CorvaneService" -RegServer
fi
# The archive storage module registers its classes (again after a rebuild moved it).
if [ -f "$bin/libCorvaneModule.so" ]; then
  "$bin/cvregsvr" "$bin/libCorvaneModule.so" >/dev/null
fi
echo "run: starting the server (messages: $bin/cvevents --root $CORVANE_ROOT --follow); Ctrl-C stops it"
exec "$bin/CorvaneService" -Service
