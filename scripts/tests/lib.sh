# shellcheck shell=bash
# Sourced by the script tests of scripts/tests/ (source "$(dirname "$0")/lib.sh"): the
# count of failed checks and its end, and a stand-in for cmake.
#
# fail TEXT...        prints "FAIL: TEXT" and counts it in $failures; the test goes on.
# finish OK-TEXT      when a check failed, prints "N failure(s)" and exits 1; else prints
#                     OK-TEXT and exits 0.
# must WHAT COMMAND...  a step the later checks stand on (an account, a folder, a file
#                     written): runs COMMAND (standard input the caller's, its output
#                     kept) and, when it fails, prints "FAIL: WHAT (exit N): OUTPUT" and
#                     ends the test with 1, before a check could blame the product.
# free_port           prints a port free right now for TCP on every address of both
#                     families and for UDP on IPv4 (a server's listener and its discovery
#                     socket), as plat::testing::freePort chooses one: the server binds the
#                     wildcard addresses, so a port free on 127.0.0.1 alone may be held on
#                     another address of 127/8 (another test's connections from 127.0.0.2)
#                     and keep it from starting.
# stand_in_cmake DIR  writes DIR/cmake, a stand-in for cmake to put first on PATH, so that
#                     what is judged is what a script asks of cmake, not a real build:
#   - a configure call (-B FOLDER ...) makes FOLDER with an empty build.ninja and a
#     CMakeCache.txt of its -D options (NAME:BOOL=VALUE each);
#   - a build call (--build FOLDER ... [--target T...]) first reads a line from
#     $CMAKE_STAND_IN_HOLD when that is set (a fifo the test writes to let the build go
#     on); when $CMAKE_STAND_IN_BIN names a folder of built programs it copies each named
#     target's program or library, and every library, from there into FOLDER/bin (cp
#     makes what it makes under the mask in force, as the compiler and the linker do);
#     else it builds nothing;
#   - when $CMAKE_STAND_IN_LOG is set, every call appends "PID start ARGUMENTS" and, at
#     its end, "PID end" to that file, and a held build "PID holding" before it waits.

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
  fi
  echo "$1"
  exit 0
}

free_port() {
  python3 -c '
import socket, sys
for _ in range(50):
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as tcp:
        tcp.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        tcp.bind(("::", 0))
        port = tcp.getsockname()[1]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        try:
            udp.bind(("0.0.0.0", port))
        except OSError:
            continue
    print(port)
    sys.exit(0)
sys.exit("no port is free on every address")
'
}

must() {
  local what="$1" out status
  shift
  out="$("$@" 2>&1)"
  status=$?
  [ "$status" -eq 0 ] && return 0
  echo "FAIL: $what (exit $status): $out"
  exit 1
}

stand_in_cmake() {
  mkdir -p "$1"
  cat >"$1/cmake" <<'STUB'
#!/usr/bin/env bash
log() { [ -z "${CMAKE_STAND_IN_LOG:-}" ] || echo "$$ $*" >>"$CMAKE_STAND_IN_LOG"; }
log start "$*"
if [[ " $* " == *" --build "* ]]; then
  if [ -n "${CMAKE_STAND_IN_HOLD:-}" ]; then
    log holding
    read -r _ <"$CMAKE_STAND_IN_HOLD"
  fi
  if [ -n "${CMAKE_STAND_IN_BIN:-}" ]; then
    build="$2"
    mkdir -p "$build/bin"
    targets=()
    seen=""
    for a in "$@"; do
      [ -n "$seen" ] && targets+=("$a")
      [ "$a" = --target ] && seen=1
    done
    for t in "${targets[@]}"; do
      for f in "$CMAKE_STAND_IN_BIN/$t" "$CMAKE_STAND_IN_BIN/lib$t.so"; do
        [ -f "$f" ] && cp "$f" "$build/bin/"
      done
    done
    for f in "$CMAKE_STAND_IN_BIN"/*.so "$CMAKE_STAND_IN_BIN"/*.so.*; do
      [ -f "$f" ] && cp "$f" "$build/bin/"
    done
  fi
else
  build=""
  prev=""
  for a in "$@"; do
    [ "$prev" = -B ] && build="$a"
    prev="$a"
  done
  mkdir -p "$build"
  : >"$build/build.ninja"
  : >"$build/CMakeCache.txt"
  for a in "$@"; do
    case "$a" in -D*=*) a="${a#-D}"; echo "${a%%=*}:BOOL=${a#*=}" >>"$build/CMakeCache.txt" ;; esac
  done
fi
log end
exit 0
STUB
  chmod 0755 "$1/cmake"
}
