#!/usr/bin/env bash
# make_wine_prefix.sh DIR: makes the wine prefix the Windows tests start from, once. Each test
# links its own prefix from it (booting a prefix takes seconds and hundreds of megabytes).
set -euo pipefail
dir="$1"
if ! wine=$("$(dirname "$0")/../../scripts/find-wine"); then
  echo "wine64 not found; skipping (scripts/install-deps installs it)"
  exit 0
fi
if [ -f "$dir/system.reg" ]; then
  echo "wine prefix ready: $dir"
  exit 0
fi
work="$dir.making.$$"
rm -rf "$work" "$work-home"
mkdir -p "$work-home"
trap 'rm -rf "$work" "$work-home"' EXIT
export WINEPREFIX="$work" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" HOME="$work-home"
unset DISPLAY
# Every stream on /dev/null: wineserver and the services inherit them and outlive wineboot.
"$wine" wineboot -i </dev/null >/dev/null 2>&1
wineserver=$(dirname "$wine")/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
"$wineserver" -w </dev/null >/dev/null 2>&1 || true
# The profile's folders link to the (temporary) home folder: real folders instead.
find "$work/drive_c/users" -mindepth 2 -maxdepth 2 -type l -exec sh -c 'rm "$1" && mkdir "$1"' _ {} \;
rm -rf "$dir"
mv "$work" "$dir"
echo "wine prefix made: $dir"
