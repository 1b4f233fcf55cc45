#!/usr/bin/env bash
# Lays out the launcher as a bundle, Korvex.app (an AppDir: AppRun, the
# .desktop file and icon, the program under usr/bin), and zips it as a
# launcher package for korvex-publish --launcher-package.
#   scripts/package-launcher.sh LAUNCHER_BINARY OUT.zip
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 LAUNCHER_BINARY OUT.zip" >&2; exit 64; }
here=$(cd "$(dirname "$0")/.." && pwd)
binary=$(readlink -f "$1")
out=$(readlink -f "$(dirname "$2")")/$(basename "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
app="$work/Korvex.app"
mkdir -p "$app/usr/bin"
install -m 0755 "$binary" "$app/usr/bin/korvex-launcher"
install -m 0755 "$here/packaging/AppRun" "$app/AppRun"
install -m 0644 "$here/packaging/korvex.desktop" "$here/packaging/korvex.png" "$app/"
ln -s korvex.png "$app/.DirIcon"
rm -f "$out"
(cd "$work" && zip -qry "$out" Korvex.app)
