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
  # versions are compressed with libdeflate (storage/GzipBlocks.cpp)
  libdeflate-dev
  libboost-dev libsystemd-dev libpugixml-dev libxml2-utils gzip libtbb-dev
  python3 python3-cryptography python3-dateutil tzdata
  clang-16 libclang-rt-16-dev clang-format
  libsmbclient-dev samba smbclient
  openssh-server openssh-client nginx pigz
  # the request-cost test counts the server's system calls with strace
  strace
  libpam0g-dev libpam-wrapper libnss-wrapper
  libacl1-dev acl util-linux
  slapd ldap-utils libldap-dev libsasl2-dev libsasl2-modules-gssapi-mit
  krb5-kdc krb5-admin-server krb5-user libkrb5-dev gss-ntlmssp
  libtbb-dev
  libpng-dev libjpeg-dev pngcheck libjpeg-turbo-progs
  qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins libxcb-cursor0
  xvfb xauth openbox trayer xdotool librsvg2-bin
  # the privileged road's test runs the helper through a real pkexec, polkitd and system bus
  pkexec polkitd dbus-daemon
  # the install test checks the packages (lintian) and the unit (systemd-analyze)
  lintian systemd dpkg-dev
  # the installed-layout test: a network of its own (ip), accounts (useradd, chpasswd), the
  # window manager's readiness (xprop)
  iproute2 passwd x11-utils
)

missing=()
slapd_was_new=""
kdc_was_new=""
kadmind_was_new=""
# One question to dpkg for all of them (one a package costs seconds on a loaded machine,
# and every scripts/test.sh asks).
declare -A present=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && present["$name"]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
for p in "${PACKAGES[@]}"; do
  [ -n "${present[$p]:-}" ] || missing+=("$p")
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
  # Kerberos likewise: the tests start throwaway KDCs with configurations of their
  # own, so the machine gets no default realm, no servers of a realm written into
  # /etc/krb5.conf and no realm of its own KDC (the system KDC and admin server stay
  # stopped below).
  if [[ " ${missing[*]} " == *" krb5-"* ]]; then
    printf '%s\n' 'krb5-config krb5-config/default_realm string' \
      'krb5-config krb5-config/add_servers_realm string' \
      'krb5-config krb5-config/add_servers boolean false' \
      'krb5-config krb5-config/kerberos_servers string' \
      'krb5-config krb5-config/admin_server string' \
      'krb5-config krb5-config/read_conf boolean true' \
      'krb5-kdc krb5-kdc/debconf boolean false' | $SUDO debconf-set-selections
  fi
  if [[ " ${missing[*]} " == *" krb5-kdc "* ]]; then kdc_was_new=1; fi
  if [[ " ${missing[*]} " == *" krb5-admin-server "* ]]; then kadmind_was_new=1; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A system directory or KDC this script brought in stays stopped and off at boot (one
# that was here before is the administrator's and is left as it is).
stop_system_service() {
  if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now "$1" >/dev/null 2>&1 || true
  else
    $SUDO service "$1" stop >/dev/null 2>&1 || true
    $SUDO update-rc.d "$1" disable >/dev/null 2>&1 || true
  fi
}
if [ -n "${slapd_was_new:-}" ]; then stop_system_service slapd; fi
if [ -n "${kdc_was_new:-}" ]; then stop_system_service krb5-kdc; fi
if [ -n "${kadmind_was_new:-}" ]; then stop_system_service krb5-admin-server; fi

# krb5-config writes its stock /etc/krb5.conf, whose default realm (ATHENA.MIT.EDU)
# and list of public realms would send any Kerberos program run without a
# configuration of its own to DNS and the internet. An untouched copy of it becomes a
# file with no realm at all, so such a program fails at once; the tests point
# KRB5_CONFIG at their own KDC's file. An edited file is the administrator's.
if [ -f /usr/share/kerberos-configs/krb5.conf.template ] &&
  cmp -s /etc/krb5.conf /usr/share/kerberos-configs/krb5.conf.template; then
  echo "setup: clearing the stock realm list of /etc/krb5.conf"
  printf '%s\n' '# No realm: programs that use Kerberos here bring a configuration of their own.' \
    '[libdefaults]' '	dns_lookup_kdc = false' '	dns_lookup_realm = false' '	rdns = false' \
    | $SUDO tee /etc/krb5.conf >/dev/null
fi

# The PAM service of the server's system-account log-in: the system's usual password
# check and account rules, the file the package corvane ships. An administrator's own
# file is left as it is.
if [ ! -e /etc/pam.d/corvane ]; then
  echo "setup: installing the PAM service /etc/pam.d/corvane"
  $SUDO install -m 0644 "$(dirname "$0")/../packaging/corvane.pam" /etc/pam.d/corvane
fi
