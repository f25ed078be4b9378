#!/usr/bin/env bash
# Two or three servers of one replicated vault on this machine, to try replication:
# server A on 127.0.0.2, B on 127.0.0.3 and, with --servers 3, C on 127.0.0.4 (every
# 127.x.y.z address is this machine's), each with a state root of its own below the
# folder (--dir), sharing the vault's PostgreSQL database, with a link from each server
# to each other one (cost 1), so a client of any of them reads what only another holds.
#
#   scripts/two-servers.sh start --database-server HOST:PORT --database-name NAME \
#       --sql-user USER --sql-password-file FILE [--vault NAME] [--dir DIR] [--servers 2|3] [--ports A,B[,C]]
#   scripts/two-servers.sh stop [--dir DIR]
#
# start sets up each state root the first time as scripts/run.sh sets up one server:
# the first-run settings, the components' registration, the setup wizard's silent
# installation (cvsetup: the archive root folder <root>/vaults, the password of the own
# user Admin, and the administrator's account, which may administer the server over the
# control connection, cvctl), then ServerName, ServerPort and BroadcastPort, and the
# vault installed on the database with Replicate on and the vault identifier of A (the
# users file is encrypted with it, so every server must have the same one). It starts
# the servers in the background (their messages: build/bin/cvevents --root DIR/a ...),
# gives the vault database their ports and the links, has every server read its links
# again (cvctl reload-replication, control command 167), and, the first time only, gives
# the vault on A its own user lists (cvctl setup-users, command 142, after Admin has its
# password), so that users added on any server reach the others through the users file.
# A server already running on its root is left alone (but told to read its links again).
# It prints where each server listens. stop ends them with SIGTERM.
#
# Accounts: the administrator is the system account CORVANE_ADMIN_ACCOUNT, else the one
# that ran sudo, else the one running this; cvctl logs in with its system password, from
# CORVANE_PASSWORD or the terminal (without either, the cvctl steps are printed for you
# to run). The password of Admin is CORVANE_ADMIN_PASSWORD, else made at random once;
# it is kept in DIR/admin-password (readable by its owner only) and is the same on
# every server.
#
# The database and its account must exist; the servers make the vault's tables on it.
# Defaults: vault Parts, folder $TMPDIR/corvane-two-servers, two servers, ports 3031,
# 3032 and 3033. Uses the build folder CORVANE_BUILD_DIR (default <checkout>/build; build
# it first) and psql. CORVANE_SERVER_ENV: NAME=value entries, separated by spaces, that
# only the server processes get (tests give them a PAM stack of their own this way).
set -euo pipefail
umask 027
top="$(cd "$(dirname "$0")/.." && pwd)"
bin="${CORVANE_BUILD_DIR:-$top/build}/bin"
server_key='HKLM\Software\Quillmont\Applications\Halvane Tavrell\Corvane'

usage() { sed -n '8,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 1 ] || usage
command="$1"
shift
dir="${TMPDIR:-/tmp}/corvane-two-servers"
vault=Parts
ports=""
count=""
db_server="" db_name="" sql_user="" sql_password_file=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --dir) dir="$2" ;;
    --vault) vault="$2" ;;
    --ports) ports="$2" ;;
    --servers) count="$2" ;;
    --database-server) db_server="$2" ;;
    --database-name) db_name="$2" ;;
    --sql-user) sql_user="$2" ;;
    --sql-password-file) sql_password_file="$2" ;;
    *) usage ;;
  esac
  shift 2
done
all_names=(a b c)
all_addresses=(127.0.0.2 127.0.0.3 127.0.0.4)
IFS=, read -r -a port_list <<< "${ports:-3031,3032,3033}"
if [ -z "$count" ]; then
  count=2
  [ -n "$ports" ] && count="${#port_list[@]}"
fi
case "$count" in 2 | 3) ;; *) usage ;; esac
[ "${#port_list[@]}" -ge "$count" ] || usage
[ -z "$ports" ] || [ "${#port_list[@]}" -eq "$count" ] || usage
names=("${all_names[@]:0:$count}")
addresses=("${all_addresses[@]:0:$count}")

pid_of() { cat "$dir/$1/server.pid" 2>/dev/null || true; }
running() { local pid; pid="$(pid_of "$1")"; [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; }

case "$command" in
  stop)
    for name in "${all_names[@]}"; do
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
for program in CorvaneService cvreg cvregsvr cvvault cvsetup cvctl; do
  [ -x "$bin/$program" ] || { echo "two-servers: $bin/$program is missing: build first" >&2; exit 1; }
done
admin="${CORVANE_ADMIN_ACCOUNT:-${SUDO_USER:-$(id -un)}}"
if ! getent passwd "$admin" >/dev/null; then
  echo "two-servers: there is no system account '$admin' (CORVANE_ADMIN_ACCOUNT) on this computer" >&2
  exit 1
fi
mkdir -p "$dir"
# The password of Admin, the same on every server, made once.
admin_password_file="$dir/admin-password"
if [ ! -s "$admin_password_file" ]; then
  (umask 077; if [ -n "${CORVANE_ADMIN_PASSWORD:-}" ]; then printf '%s\n' "$CORVANE_ADMIN_PASSWORD";
   else head -c 18 /dev/urandom | base64; fi > "$admin_password_file")
fi

vault_key="$server_key\\Vaults\\$vault"
reg_value() {  # root, key, value name: the value's data, empty when there is none
  "$bin/cvreg" --root "$1" query "$2" /v "$3" 2>/dev/null | sed -n "s/^ *$3 *REG_[A-Z_]* *//p"
}
for i in $(seq 0 $((count - 1))); do
  name="${names[$i]}" address="${addresses[$i]}" port="${port_list[$i]}"
  root="$dir/$name"
  reg() { "$bin/cvreg" --root "$root" "$@" >/dev/null; }
  if [ ! -e "$root/registry.db" ]; then
    mkdir -p "$root"
    reg import "$top/config/first-run.reg"
    "$bin/cvregsvr" --root "$root" "$bin/libCorvaneModule.so" "$bin/libZLControlService.so" >/dev/null
    # The setup wizard's silent installation, as scripts/run.sh makes it: the archive
    # root folder (<local>\Archives), the password of Admin and the administrator.
    if ! "$bin/cvsetup" --root "$root" install --root-folder "$root/vaults" \
      --admin-password-file "$admin_password_file" --can-create "$admin" --can-attach "$admin" >/dev/null; then
      rm -f "$root/registry.db"  # the next start begins this root again
      echo "two-servers: the setup of server $name failed (see above)" >&2
      exit 1
    fi
    # The vaults' own users log in (the setup wizard's default answer).
    reg add "$server_key" /v DefaultConnectType /t REG_DWORD /d 6 /f
    reg add "$server_key" /v ServerName /t REG_SZ /d "$address" /f
    reg add "$server_key" /v ServerPort /t REG_DWORD /d "$port" /f
    reg add "$server_key" /v BroadcastPort /t REG_DWORD /d "$port" /f
    "$bin/cvvault" --root "$root" install --database-server "$db_server" --database-name "$db_name" \
      --sql-user "$sql_user" --sql-password-file "$sql_password_file" "<local>\\Archives\\$vault" >/dev/null
    if [ "$i" -gt 0 ]; then
      # The vault identifier of A on every server: the users file is encrypted with it.
      reg add "$vault_key" /v VaultID /t REG_SZ /d "$(reg_value "$dir/a" "$vault_key" VaultID)" /f
    fi
    reg add "$vault_key" /v Replicate /t REG_DWORD /d 1 /f
  else
    # A root set up before: Admin gets the password when it has none (a root of an older
    # version of this script), and the administrator joins the CanCreate list.
    if [ -z "$(reg_value "$root" "$server_key\\VelloranUsers" Admin)" ]; then
      "$bin/cvvault" --root "$root" admin-password --password-file "$admin_password_file" >/dev/null
    fi
    listed="$(reg_value "$root" "$server_key\\CanCreate" UsersList)"
    if ! printf '%s' "$listed" | sed 's/\\0/\n/g' | grep -qxF "$admin"; then
      reg add "$server_key\\CanCreate" /v UsersList /t REG_MULTI_SZ /d "${listed:+$listed\\0}$admin" /f
    fi
  fi
  if ! running "$name"; then
    # shellcheck disable=SC2086 # CORVANE_SERVER_ENV is a list of entries
    CORVANE_ROOT="$root" NOTIFY_SOCKET='' nohup env ${CORVANE_SERVER_ENV:-} "$bin/CorvaneService" -Service \
      >"$root/out.txt" 2>&1 &
    echo $! > "$root/server.pid"
  fi
done
# Each server enters itself in the vault database when it has opened it, before it
# listens.
for i in $(seq 0 $((count - 1))); do
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/${addresses[$i]}/${port_list[$i]}") 2>/dev/null && break
    running "${names[$i]}" || { echo "two-servers: server ${names[$i]} ended, see $dir/${names[$i]}/out.txt" >&2; exit 1; }
    sleep 0.2
  done
done
sql=""
listed_names=""
for i in $(seq 0 $((count - 1))); do
  sql+="UPDATE cv_servers SET port = ${port_list[$i]} WHERE name = '${addresses[$i]}';"$'\n'
  listed_names+="${listed_names:+, }'${addresses[$i]}'"
done
PGPASSWORD="$(cat "$sql_password_file")" psql -q -v ON_ERROR_STOP=1 -h "${db_server%:*}" -p "${db_server##*:}" \
  -U "$sql_user" "$db_name" <<SQL
$sql
INSERT INTO cv_server_links (from_server, to_server, cost)
  SELECT a.server_id, b.server_id, 1 FROM cv_servers a, cv_servers b
  WHERE a.name IN ($listed_names) AND b.name IN ($listed_names)
    AND a.server_id <> b.server_id
    AND NOT EXISTS (SELECT 1 FROM cv_server_links l WHERE l.from_server = a.server_id AND l.to_server = b.server_id);
SQL

# The steps of the control connection: cvctl logs in as the administrator.
cvctl_on() {  # index, then the command
  local i="$1"
  shift
  "$bin/cvctl" --host "${addresses[$i]}" --port "${port_list[$i]}" --user "$admin" "$@"
}
pending=()
can_log_in() { [ -n "${CORVANE_PASSWORD:-}" ] || [ -t 0 ]; }
for i in $(seq 0 $((count - 1))); do
  if can_log_in; then
    cvctl_on "$i" reload-replication "$vault" >/dev/null ||
      { echo "two-servers: server ${names[$i]} did not read its links again (cvctl reload-replication)" >&2; exit 1; }
  else
    pending+=("$bin/cvctl --host ${addresses[$i]} --port ${port_list[$i]} --user $admin reload-replication $vault")
  fi
done
# The vault's own user lists on A, once (Admin has its password by now); a vault that
# has them already is left as it is.
if [ "$(reg_value "$dir/a" "$vault_key" UseDefaultUsers)" != "0x0" ]; then
  if can_log_in; then
    cvctl_on 0 setup-users "$vault" >/dev/null ||
      { echo "two-servers: the vault's own user lists were not made on A (cvctl setup-users)" >&2; exit 1; }
  else
    pending+=("$bin/cvctl --host ${addresses[0]} --port ${port_list[0]} --user $admin setup-users $vault")
  fi
fi

for i in $(seq 0 $((count - 1))); do
  echo "server ${names[$i]^^}: ${addresses[$i]}:${port_list[$i]}, state root $dir/${names[$i]} (process $(pid_of "${names[$i]}"))"
done
echo "the password of Admin is in $admin_password_file; $admin administers the servers (cvctl)"
if [ "${#pending[@]}" -gt 0 ]; then
  echo "without CORVANE_PASSWORD or a terminal, cvctl could not log in as $admin; run these yourself:"
  printf '  %s\n' "${pending[@]}"
fi
