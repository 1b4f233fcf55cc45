#!/usr/bin/env bash
# Resume, repair and disk-space figures on the reference build (a 1 GiB pak
# and a few hundred small files) served by nginx on loopback:
#   a fresh install killed when 25%, 50% and 90% of the build's objects have
#   been served, then run again: the bytes served over both runs, beyond what
#   one uninterrupted install serves;
#   one byte damaged in the middle of the installed pak: the bytes that
#   --verify fetches to repair it;
#   a data folder on a 64 MiB tmpfs and a 200 MiB build (as root only): how
#   long the run takes to refuse, and what it fetched.
#
#   bench/resume_bench.sh [--pak BYTES] [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=1
pak=1073741824
delay=0
help_lines=2,12
# shellcheck source=bench/common.sh
. "$here/bench/common.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/korvex-resume.XXXXXX")
cleanup() {
  for d in "$work"/ngx-*; do kill "$(cat "$d/nginx.pid" 2>/dev/null)" 2>/dev/null || true; done
  mountpoint -q "$work/small" 2>/dev/null && umount "$work/small"
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the build…" >&2
python3 "$here/bench/make_builds.py" "$work/builds" "$pak"
tree="$work/builds/new/Game.app"
"$build/src/korvex-publish" "$tree" "$work/srv" --version 1 --build 1 >/dev/null
base=$("$here/scripts/serve-folder.sh" "$work/srv" "$work/ngx-ref")
served() { awk '$1 ~ /^\/files\// { n += $3 } END { printf "%.0f\n", n }' "$work/ngx-ref/access.log"; }
launcher() {
  XDG_DATA_HOME="$work/data" HOME="$work" KORVEX_UPDATE_URL="$1" "$build/src/korvex-launcher" --headless "${@:2}"
}
mib() { python3 -c "print(f'{$1 / 1048576:.1f} MiB')"; }

# What an uninterrupted fresh install serves: every object once.
launcher "$base" > /dev/null
size=$(served)
echo "build: $(mib "$size") of objects"
for share in 0.25 0.5 0.9; do
  rm -rf "$work/data"
  sync
  before=$(served)
  logged=$(wc -l < "$work/ngx-ref/access.log")
  env XDG_DATA_HOME="$work/data" HOME="$work" KORVEX_UPDATE_URL="$base" \
    "$build/src/korvex-launcher" --headless > /dev/null &
  pid=$!
  goal=$(python3 -c "print(int($before + $share * $size))")
  while kill -0 "$pid" 2>/dev/null && [ "$(served)" -lt "$goal" ]; do sleep 0.02; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  sleep 0.3  # nginx logs the cut transfers
  at_kill=$(( $(served) - before ))
  launcher "$base" > /dev/null
  total=$(( $(served) - before ))
  cmp -s "$tree/data/game.pak" "$work/data/Tessaravell/game/Game.app/data/game.pak" || { echo "pak differs after resume" >&2; exit 1; }
  echo "killed at $share ($(mib "$at_kill") served): both runs served $(mib "$total"), $(( total - size )) bytes beyond the build"
  # Which objects were served more than once, and how much of each.
  python3 - "$work/ngx-ref/access.log" "$work/srv/files" "$logged" <<'PY'
import collections, os, sys
lines = open(sys.argv[1]).read().splitlines()[int(sys.argv[3]):]
sent = collections.Counter()
for line in lines:
    uri, status, n = line.split()
    if uri.startswith("/files/"):
        sent[uri[7:]] += int(n)
over = [(n - os.path.getsize(os.path.join(sys.argv[2], h)), h) for h, n in sent.items()]
over = sorted((x for x in over if x[0] > 0), reverse=True)
if over:
    print("  served twice: " + ", ".join(f"{n} bytes of {h[:8]}" for n, h in over[:10]))
PY
done

pak_file="$work/data/Tessaravell/game/Game.app/data/game.pak"
middle=$(( $(stat -c %s "$pak_file") / 2 ))
byte=$(dd if="$pak_file" bs=1 skip="$middle" count=1 status=none | od -An -tu1 | tr -d ' ')
printf "$(printf '\\%03o' $(( byte ^ 64 )))" | dd of="$pak_file" bs=1 seek="$middle" conv=notrunc status=none
before=$(served)
start=$(now)
launcher "$base" --verify | grep -v '^Файл [0-9]' || true
echo "verify and repair: $(mib $(( $(served) - before ))) fetched in $(printf %.1f "$(since "$start")") s"
cmp -s "$tree/data/game.pak" "$pak_file" || { echo "pak not repaired" >&2; exit 1; }

if [ "$(id -u)" = 0 ]; then
  mkdir -p "$work/small" "$work/builds/200"
  mount -t tmpfs -o size=64m tmpfs "$work/small"
  head -c 209715200 /dev/urandom > "$work/builds/200/data.bin"
  echo '#!/bin/sh' > "$work/builds/200/AppRun"
  chmod +x "$work/builds/200/AppRun"
  "$build/src/korvex-publish" "$work/builds/200" "$work/srv200" --version 1 --build 1 --app Game.app >/dev/null
  base200=$("$here/scripts/serve-folder.sh" "$work/srv200" "$work/ngx-200")
  start=$(now)
  XDG_DATA_HOME="$work/small" HOME="$work" KORVEX_UPDATE_URL="$base200" "$build/src/korvex-launcher" --headless || true
  echo "64 MiB disk, 200 MiB build: ended in $(printf %.2f "$(since "$start")") s; requests: $(cut -d' ' -f1 "$work/ngx-200/access.log" | tr '\n' ' ')"
else
  echo "disk check skipped: mounting a tmpfs needs root"
fi
