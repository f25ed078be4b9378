# A private system for the tests that need the machine's own fixed paths (pkexec,
# polkitd, the system bus, dpkg): sourced by scripts/tests/pkexec-road-test.sh and
# scripts/tests/installed-layout-test.sh.
#
# The test runs in a mount and process namespace of its own (unshare): /usr, /etc, /var
# and /run are overlays whose changes live in a tmpfs that goes with the namespace, and
# every process it starts ends with it. The machine is not changed.
#
#   ns_skip REASON...          says "SKIPPED: REASON" and ends with 77 (CTest's
#                              SKIP_RETURN_CODE of these tests)
#   ns_enter [--net] SCRIPT ARG...   (outside) checks what the namespace needs (root,
#                              unshare) and runs SCRIPT again inside one, with
#                              CORVANE_NS_INNER set; --net gives it a network of its own
#                              (loopback only) as well. Returns only inside.
#   ns_private_dir DIR MODE KEEP...   (inside) a tmpfs of the namespace's own at DIR
#                              (nothing the test makes there stays on the machine); each
#                              KEEP below DIR (the checkout, the build folder) stays where
#                              it was, bound back into the new DIR
#   ns_private_tmp KEEP...     (inside) ns_private_dir /tmp 1777 KEEP...
#   ns_overlay_system TOP      (inside) a tmpfs at TOP, overlays on /usr /etc /var /run
#   ns_forget_corvane BUILD    (inside, after ns_overlay_system) the private system as on a
#                              machine where Corvane was never installed, whatever the
#                              machine has: its packages purged from the overlays (their
#                              scripts removed first, so nothing outside the namespace is
#                              asked), the state root /var/lib/corvane and its logs, a
#                              `cmake --install` below /usr/local (the names of BUILD/bin),
#                              units and drop-ins in /etc/systemd/system and polkit rules
#                              that name its actions; a step that fails ends the test (1)
#   ns_forget_accounts NAME... (inside, after ns_overlay_system) the private passwd,
#                              shadow, group and gshadow without the accounts and groups
#                              NAME and without NAME among any group's members, so that
#                              the test's own accounts of these names are the only ones
#                              (a machine where an administrator made cvadmin, or the
#                              package made corvane); a NAME still found (from another
#                              source than /etc) ends the test (1)
#   ns_free_id FROM            (inside) the first number from FROM that is neither an
#                              account's nor a group's id in the private system
#   ns_start_bus_and_polkit TOP   (inside) the system bus and polkitd, waited for (their
#                              log in TOP/polkitd.log); skipped where they cannot run
#   ns_as UID COMMAND...       COMMAND as the account UID (its groups), with a clean
#                              environment as pkexec's callers have one
# shellcheck shell=bash

ns_skip() {
  echo "SKIPPED: $*"
  exit 77
}

# ns_require [--polkitd] PROGRAM...: skips the test, with the reason, unless it runs as
# root (it mounts overlays in a namespace of its own and adds accounts) and every PROGRAM
# is on PATH (and, with --polkitd, polkit's daemon is installed).
ns_require() {
  local program
  [ "$(id -u)" = 0 ] || ns_skip "not root: the test mounts overlays in a namespace of its own and adds accounts"
  if [ "${1:-}" = --polkitd ]; then
    shift
    [ -x /usr/lib/polkit-1/polkitd ] || ns_skip "polkitd is not installed (scripts/setup.sh installs it)"
  fi
  for program in "$@"; do
    command -v "$program" >/dev/null || ns_skip "$program is not installed (scripts/setup.sh installs it)"
  done
}

ns_enter() {
  local net=()
  if [ "${1:-}" = --net ]; then
    net=(--net)
    shift
  fi
  [ -n "${CORVANE_NS_INNER:-}" ] && return 0
  [ "$(id -u)" = 0 ] || ns_skip "not root: the test mounts overlays in a namespace of its own and adds accounts"
  command -v unshare >/dev/null || ns_skip "unshare is not installed"
  unshare --mount --pid --fork --mount-proc "${net[@]}" --propagation private -- true 2>/dev/null ||
    ns_skip "no private mount and process namespace here (unshare refused)"
  CORVANE_NS_INNER=1 exec unshare --mount --pid --fork --mount-proc "${net[@]}" --propagation private -- \
    bash "$@"
}

ns_private_dir() {
  local dir="$1" mode="$2" path fd i
  shift 2
  local fds=() keep=()
  # Each kept folder is held open across the mount and bound back from its descriptor
  # (/proc/self/fd/N still names the folder the new tmpfs hides).
  for path in "$@"; do
    path="$(realpath -m "$path")"
    case "$path" in "$dir"/*) ;; *) continue ;; esac
    exec {fd}<"$path" || ns_skip "cannot open $path"
    fds+=("$fd")
    keep+=("$path")
  done
  mount -t tmpfs -o mode="$mode" tmpfs "$dir" || ns_skip "no private $dir in this namespace"
  for i in "${!keep[@]}"; do
    fd="${fds[$i]}"
    { mkdir -p "${keep[$i]}" && mount --no-canonicalize --bind "/proc/self/fd/$fd" "${keep[$i]}"; } ||
      ns_skip "cannot keep ${keep[$i]} in the private $dir"
    exec {fd}<&-
  done
}

ns_private_tmp() {
  ns_private_dir /tmp 1777 "$@"
}

ns_overlay_system() {
  local top="$1" tree
  mount -t tmpfs -o mode=0755 tmpfs "$top" || ns_skip "no tmpfs mount in this namespace"
  for tree in usr etc var run; do
    mkdir -p "$top/$tree/upper" "$top/$tree/work"
    mount -t overlay overlay -o "lowerdir=/$tree,upperdir=$top/$tree/upper,workdir=$top/$tree/work" "/$tree" ||
      ns_skip "no overlay mount of /$tree here"
  done
}

ns_forget_corvane() {
  local build="$1" status purge=() package file log
  log="$(mktemp)"
  if command -v dpkg-query >/dev/null; then
    for package in corvane-config corvane; do
      status="$(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null)"
      case "$status" in "" | not-installed) continue ;; esac
      purge+=("$package")
      rm -f "/var/lib/dpkg/info/$package".{preinst,postinst,prerm,postrm}
    done
  fi
  if [ ${#purge[@]} -gt 0 ] && ! dpkg --purge "${purge[@]}" >"$log" 2>&1; then
    echo "FAIL: the machine's packages ${purge[*]} could not be purged in the private system: $(cat "$log")"
    exit 1
  fi
  rm -f "$log"
  for package in corvane-config corvane; do
    status="$(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null)"
    case "$status" in "" | not-installed) ;; *)
      echo "FAIL: the package $package is still '$status' in the private system"
      exit 1
      ;;
    esac
  done
  local names=("$build"/bin/*) prefix=/usr/local/bin/
  names=("${names[@]##*/}")
  rm -f "${names[@]/#/$prefix}"
  rm -rf /var/lib/corvane /var/log/corvane /usr/local/lib/corvane /usr/local/share/corvane \
    /usr/local/share/doc/corvane /usr/local/share/doc/corvane-config /usr/local/lib/systemd/system/corvane.service \
    /usr/local/lib/sysusers.d/corvane.conf /usr/local/share/polkit-1/actions/org.corvane.config.policy \
    /usr/local/share/applications/corvane-config.desktop /etc/pam.d/corvane /etc/systemd/system/corvane.service \
    /etc/systemd/system/corvane.service.d /etc/systemd/system/*.wants/corvane.service
  grep -lsr 'org\.corvane\.' /etc/polkit-1/rules.d /usr/share/polkit-1/rules.d | xargs -r rm -f
  for file in /var/lib/corvane /usr/lib/corvane /usr/bin/cvreg /usr/share/polkit-1/actions/org.corvane.config.policy \
    /etc/pam.d/corvane; do
    [ ! -e "$file" ] || {
      echo "FAIL: the machine's $file is still seen in the private system"
      exit 1
    }
  done
}

ns_forget_accounts() {
  local file name names kept
  names="$(IFS=,; echo "$*")"
  for file in /etc/passwd /etc/shadow /etc/group /etc/gshadow; do
    [ -f "$file" ] || continue
    kept="$(awk -F: -v OFS=: -v names="$names" -v groups="$([[ "$file" == *group || "$file" == *gshadow ]] && echo 1)" '
      BEGIN { n = split(names, list, ","); for (i = 1; i <= n; i++) drop[list[i]] = 1 }
      $1 in drop { next }
      groups {
        # members (group: field 4; gshadow: administrators 3 and members 4)
        for (f = (FILENAME ~ /gshadow$/ ? 3 : 4); f <= 4 && f <= NF; f++) {
          m = split($f, who, ","); $f = ""
          for (i = 1; i <= m; i++) if (!(who[i] in drop)) $f = $f ($f == "" ? "" : ",") who[i]
        }
      }
      { print }' "$file")" || {
      echo "FAIL: cannot read $file"
      exit 1
    }
    # Written in place (through the overlay): the file keeps its owner and mode.
    printf '%s\n' "$kept" >"$file" || {
      echo "FAIL: cannot write the private $file"
      exit 1
    }
  done
  for name in "$@"; do
    if getent passwd "$name" >/dev/null || getent group "$name" >/dev/null; then
      echo "FAIL: the machine's account or group $name is still seen in the private system" \
        "(from another source than /etc: $(getent passwd "$name") $(getent group "$name"))"
      exit 1
    fi
  done
}

ns_free_id() {
  local id="$1"
  while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
  echo "$id"
}

ns_start_bus_and_polkit() {
  local top="$1"
  command -v dbus-daemon >/dev/null || ns_skip "dbus-daemon is not installed (scripts/setup.sh installs it)"
  [ -x /usr/lib/polkit-1/polkitd ] || ns_skip "polkitd is not installed (scripts/setup.sh installs it)"
  mkdir -p /run/dbus
  dbus-daemon --system --fork --nopidfile >/dev/null || ns_skip "the system bus does not start here"
  /usr/lib/polkit-1/polkitd --no-debug >"$top/polkitd.log" 2>&1 &
  for _ in $(seq 200); do
    busctl --system status org.freedesktop.PolicyKit1 >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  cat "$top/polkitd.log"
  ns_skip "polkitd does not take its name on the system bus here"
}

ns_as() {
  local uid="$1"
  shift
  setpriv --reuid="$uid" --regid="$(id -g "$uid")" --init-groups env -i PATH=/usr/bin:/bin HOME=/ "$@"
}
