#!/usr/bin/env bash
# Checks that every C and C++ source of the checkout is formatted by the project's
# .clang-format, so a change never mixes layout with behaviour.
#
#   scripts/check-format.sh [checkout]      prints each file that differs, exits 1 if any
#   scripts/check-format.sh --fix [checkout] formats them in place
#
# The files are those git tracks (build folders and untracked scratch files are not
# checked); outside a git checkout, every source below the checkout except build*/.
set -euo pipefail

fix=""
if [ "${1:-}" = "--fix" ]; then fix=1; shift; fi
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi

list_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.cpp' '*.h' '*.hpp' '*.cc' '*.c'
  else
    find . -path './build*' -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \
      -o -name '*.cc' -o -name '*.c' \) -print0
  fi
}

if [ -n "$fix" ]; then
  list_sources | xargs -0 -r -n 40 clang-format -i
  exit 0
fi

differing=$(list_sources | xargs -0 -r -n 40 -P 4 clang-format --dry-run 2>&1 | sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$differing" ]; then
  echo "check-format: these files are not formatted by .clang-format (scripts/check-format.sh --fix formats them):"
  echo "$differing" | sed 's/^/  /'
  exit 1
fi
echo "check-format: every source is formatted"
