#!/usr/bin/env bash
# Two servers of one replicated vault on this machine, to try replication: server A on
# 127.0.0.2 and server B on 127.0.0.3 (every 127.x.y.z address is this machine's), each
# with a state root of its own below the folder (--dir), sharing the vault's PostgreSQL
# database, with a link each way (cost 1), so a client of either reads what only the
# other holds.
#
#   scripts/two-servers.sh start --database-server HOST:PORT --database-name NAME \
#       --sql-user USER --sql-password-file FILE [--vault NAME] [--dir DIR] [--ports A,B]
#   scripts/two-servers.sh stop [--dir DIR]
#
# start sets up each state root the first time (the first-run settings, the components'
# registration, ServerName, ServerPort and BroadcastPort, the vault installed on the
# database with Replicate on), starts both servers in the background (their messages:
# build/bin/cvevents --root DIR/a, DIR/b), gives the vault database their ports and the
# links, and prints where each listens. A server already running on its root is left
# alone. stop ends both with SIGTERM. The database and its account must exist; the
# servers make the vault's tables on it. Defaults: vault Parts, folder
# $TMPDIR/corvane-two-servers, ports 3031 (A) and 3032 (B). Uses the build folder
# CORVANE_BUILD_DIR (default <checkout>/build; build it first) and psql.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bin="${CORVANE_BUILD_DIR:-$top/build}/bin"
server_key='HKLM\Software\Quillmont\Applications\Halvane Tavrell\Corvane'

usage() { sed -n '8,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 1 ] || usage
command="$1"
shift
dir="${TMPDIR:-/tmp}/corvane-two-servers"
vault=Parts
ports=3031,3032
db_server="" db_name="" sql_user="" sql_password_file=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --dir) dir="$2" ;;
    --vault) vault="$2" ;;
    --ports) ports="$2" ;;
    --database-server) db_server="$2" ;;
    --database-name) db_name="$2" ;;
    --sql-user) sql_user="$2" ;;
    --sql-password-file) sql_password_file="$2" ;;
    *) usage ;;
  esac
  shift 2
done
names=(a b)
addresses=(127.0.0.2 127.0.0.3)
IFS=, read -r -a port_list <<< "$ports"
[ "${#port_list[@]}" -eq 2 ] || usage

pid_of() { cat "$dir/$1/server.pid" 2>/dev/null || true; }
running() { local pid; pid="$(pid_of "$1")"; [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; }

case "$command" in
  stop)
    for name in "${names[@]}"; do
      if running "$name"; then
        pid="$(pid_of "$name")"
        kill -TERM "$pid"
        while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
        echo "server $name stopped"
      fi
      rm -f "$dir/$name/server.pid"
    done
    exit 0
    ;;
  start) ;;
  *) usage ;;
esac
if [ -z "$db_server" ] || [ -z "$db_name" ] || [ -z "$sql_user" ] || [ ! -r "$sql_password_file" ]; then usage; fi
for program in CorvaneService cvreg cvregsvr cvvault; do
  [ -x "$bin/$program" ] || { echo "two-servers: $bin/$program is missing: build first" >&2; exit 1; }
done

for i in 0 1; do
  name="${names[$i]}" address="${addresses[$i]}" port="${port_list[$i]}"
  root="$dir/$name"
  if [ ! -e "$root/registry.db" ]; then
    mkdir -p "$root"
    reg() { "$bin/cvreg" --root "$root" "$@" >/dev/null; }
    reg import "$top/config/first-run.reg"
    "$bin/cvregsvr" --root "$root" "$bin/libCorvaneModule.so" "$bin/libZLControlService.so" >/dev/null
    # The vaults' own users log in (the setup wizard's default answer).
    reg add "$server_key" /v DefaultConnectType /t REG_DWORD /d 6 /f
    reg add "$server_key" /v ServerName /t REG_SZ /d "$address" /f
    reg add "$server_key" /v ServerPort /t REG_DWORD /d "$port" /f
    reg add "$server_key" /v BroadcastPort /t REG_DWORD /d "$port" /f
    "$bin/cvvault" --root "$root" install --register-root "Vaults=$root/vaults" --database-server "$db_server" \
      --database-name "$db_name" --sql-user "$sql_user" --sql-password-file "$sql_password_file" \
      "<local>\\Vaults\\$vault" >/dev/null
    reg add "$server_key\\Vaults\\$vault" /v Replicate /t REG_DWORD /d 1 /f
  fi
  if ! running "$name"; then
    CORVANE_ROOT="$root" NOTIFY_SOCKET='' nohup "$bin/CorvaneService" -Service >"$root/out.txt" 2>&1 &
    echo $! > "$root/server.pid"
  fi
done
# Each server enters itself in the vault database when it has opened it, before it
# listens.
for i in 0 1; do
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/${addresses[$i]}/${port_list[$i]}") 2>/dev/null && break
    running "${names[$i]}" || { echo "two-servers: server ${names[$i]} ended, see $dir/${names[$i]}/out.txt" >&2; exit 1; }
    sleep 0.2
  done
done
PGPASSWORD="$(cat "$sql_password_file")" psql -q -v ON_ERROR_STOP=1 -h "${db_server%:*}" -p "${db_server##*:}" \
  -U "$sql_user" "$db_name" <<SQL
UPDATE cv_servers SET port = ${port_list[0]} WHERE name = '${addresses[0]}';
UPDATE cv_servers SET port = ${port_list[1]} WHERE name = '${addresses[1]}';
INSERT INTO cv_server_links (from_server, to_server, cost)
  SELECT a.server_id, b.server_id, 1 FROM cv_servers a, cv_servers b
  WHERE a.name IN ('${addresses[0]}', '${addresses[1]}') AND b.name IN ('${addresses[0]}', '${addresses[1]}')
    AND a.server_id <> b.server_id
    AND NOT EXISTS (SELECT 1 FROM cv_server_links l WHERE l.from_server = a.server_id AND l.to_server = b.server_id);
SQL
for i in 0 1; do
  echo "server ${names[$i]^^}: ${addresses[$i]}:${port_list[$i]}, state root $dir/${names[$i]} (process $(pid_of "${names[$i]}"))"
done
