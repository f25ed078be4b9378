#!/usr/bin/env bash
# Installs every Debian package the build and the tests need.
# Non-interactive and idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3
  libsoci-dev postgresql postgresql-client
  libicu-dev libssl-dev openssl zlib1g-dev uuid-dev
  libboost-dev libsystemd-dev libpugixml-dev libxml2-utils gzip
  python3 python3-cryptography tzdata
  clang libclang-rt-14-dev
  libsmbclient-dev samba smbclient
  openssh-server openssh-client nginx
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
