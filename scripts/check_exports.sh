#!/usr/bin/env bash
# Checks that a shared library exports exactly the given names: the defined dynamic
# symbols of global, weak or unique binding (nm -D --defined-only, version suffixes
# dropped; a local entry the linker keeps in the dynamic table, as for type information
# a version script made local, is not an export) against the list.
# Usage: check_exports.sh LIBRARY NAME...
# Prints the difference (expected on the left, exported on the right) and fails when
# there is one.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 LIBRARY NAME..." >&2
  exit 2
fi
library="$1"
shift
exported="$(nm -D --defined-only "$library" |
  awk 'NF >= 3 && ($2 ~ /^[A-Z]$/ || $2 == "u") { sub(/@.*/, "", $3); print $3 }' | LC_ALL=C sort -u)"
expected="$(printf '%s\n' "$@" | LC_ALL=C sort -u)"
if [ "$exported" != "$expected" ]; then
  echo "$library does not export exactly the expected names:" >&2
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$exported") >&2 || true
  exit 1
fi
echo "$library exports exactly: $(echo $expected)"
