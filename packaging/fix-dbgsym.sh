#!/bin/sh
# Puts right a -dbgsym package that CPack (3.25) made, as dh_strip makes them: its
# md5sums name the files by their place in the package (CPack writes the absolute paths
# of its staging folder), the debug files are plain data (0644), and its documentation
# folder is a link to that of the package it belongs to (which it depends on).
#
#   fix-dbgsym.sh PACKAGE_FILE...   (files other than *.ddeb are left alone)
set -eu
for deb in "$@"; do
  case "$deb" in *.ddeb) ;; *) continue ;; esac
  tree="$(mktemp -d)"
  dpkg-deb -R "$deb" "$tree"
  package="$(sed -n 's/^Package: //p' "$tree/DEBIAN/control")"
  of="${package%-dbgsym}"
  find "$tree/usr/lib/debug" -type f -exec chmod 0644 {} +
  mkdir -p "$tree/usr/share/doc"
  ln -sfn "$of" "$tree/usr/share/doc/$package"
  (cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
  chmod 0644 "$tree/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" >/dev/null
  rm -rf "$tree"
done
