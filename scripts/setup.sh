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
  libpam0g-dev libpam-wrapper
  slapd ldap-utils libldap-dev libsasl2-dev
  libkrb5-dev
)

missing=()
slapd_was_new=""
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
else
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # slapd's package would otherwise make and start a directory of the machine's own
  # on port 389; the tests start throwaway ones of their own instead.
  if [[ " ${missing[*]} " == *" slapd "* ]]; then
    echo "slapd slapd/no_configuration boolean true" | $SUDO debconf-set-selections
    slapd_was_new=1
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A system directory this script brought in stays stopped and off at boot (one that
# was here before is the administrator's and is left as it is).
if [ -n "${slapd_was_new:-}" ]; then
  if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now slapd >/dev/null 2>&1 || true
  else
    $SUDO service slapd stop >/dev/null 2>&1 || true
    $SUDO update-rc.d slapd disable >/dev/null 2>&1 || true
  fi
fi

# The PAM service of the server's system-account log-in: the system's usual password
# check and account rules. An administrator's own file is left as it is.
if [ ! -e /etc/pam.d/corvane ]; then
  echo "setup: installing the PAM service /etc/pam.d/corvane"
  printf '%s\n' '# Corvane: log-in of system accounts with user name and password.' \
    '@include common-auth' '@include common-account' | $SUDO tee /etc/pam.d/corvane >/dev/null
fi
