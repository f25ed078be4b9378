# Sourced by scripts/run.sh and scripts/test.sh: the one way both configure and build a
# build folder, so that what one built the other finds built.
#
# - One configuration: -DCORVANE_WERROR=ON and the sanitizer setting (OFF for build/).
#   A folder configured otherwise (or not at all) is configured again; one configured
#   so already is left alone (ninja runs cmake itself when a CMake file changed).
# - One build at a time per folder: configure and build run under an exclusive lock
#   (flock on <build>/.build.lock); a second run waits for the first and says so. The
#   lock is let go before tests or the server start.
# - CORVANE_JOBS caps the parallel jobs (default: the number of cores), for the build
#   and, in test.sh, for ctest.
# - ccache finds what an earlier build of any checkout on this machine compiled: paths
#   below the checkout count relative to it.
# - The build runs under the mask 022, whatever the caller's (run.sh's state root is
#   private, its build is not): the build folder holds no secret, and tests run its
#   programs as other accounts, which must enter bin/ and load its libraries. A folder
#   that a build under a stricter mask left closed to others is opened once (go+rX).

# The number of parallel jobs; refuses a value that is not a positive whole number.
corvane_jobs() {
  local jobs="${CORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}"
  if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "CORVANE_JOBS must be a positive whole number, not '$jobs'" >&2
    return 1
  fi
  echo "$jobs"
}

# corvane_space_report LABEL MIB PATH...: prints the free space of each path's file system
# and warns when one has less than MIB mebibytes. A full disk makes servers, PostgreSQL
# clusters and large transfers fail in ways that look like faults of their own; one line up
# front says where to look.
corvane_space_report() {
  local label="$1" need="$2" path free
  shift 2
  for path in "$@"; do
    free="$(df -Pm "$path" 2>/dev/null | awk 'NR == 2 { print $4 }')"
    [ -n "$free" ] || continue
    echo "$label: ${free} MiB free for $path"
    if [ "$free" -lt "$need" ]; then
      echo "$label: warning: less than ${need} MiB free for $path; tests that write files fail on a full disk" >&2
    fi
  done
}

# corvane_build TOP BUILD SANITIZE [TARGET...]: configures BUILD when needed and builds the
# targets (all without any) under the folder's lock.
corvane_build() {
  local top="$1" build="$2" sanitize="$3" jobs lock_fd caller_mask
  shift 3
  jobs="$(corvane_jobs)" || return 1
  caller_mask="$(umask)"
  umask 022
  mkdir -p "$build"
  exec {lock_fd}>"$build/.build.lock"
  if ! flock -n "$lock_fd"; then
    echo "build: another build runs in $build; waiting for it to end" >&2
    flock "$lock_fd"
  fi
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
  if [ -n "$(find "$build" "$build/bin" -maxdepth 0 ! -perm -o=rx 2>/dev/null)" ]; then
    echo "build: $build was closed to other accounts; opening it (go+rX)" >&2
    chmod -R go+rX "$build"
  fi
  local cache="$build/CMakeCache.txt" status=0
  if [ ! -f "$build/build.ninja" ] || ! grep -qx 'CORVANE_WERROR:BOOL=ON' "$cache" 2>/dev/null ||
    ! grep -qE "^CORVANE_SANITIZE:[A-Z]+=$sanitize\$" "$cache" 2>/dev/null; then
    cmake -S "$top" -B "$build" -G Ninja -DCORVANE_WERROR=ON -DCORVANE_SANITIZE="$sanitize" >/dev/null || status=$?
  fi
  if [ "$status" -eq 0 ]; then
    if [ $# -eq 0 ]; then
      cmake --build "$build" -j "$jobs" || status=$?
    else
      cmake --build "$build" -j "$jobs" --target "$@" || status=$?
    fi
  fi
  exec {lock_fd}>&-
  umask "$caller_mask"
  return "$status"
}
